// A real browser submits an HTML form to the echo server and shows the echo.
// ECHO_SERVER names the server executable; the test starts it and kills it by its pid.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const serverPath = process.env.ECHO_SERVER;
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
// Nothing beyond this machine: no background fetches, updates, sync or QUIC; no crash reports.
const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-crash-reporter', '--disable-breakpad',
];

let server;
// Standard output and error in one pipe: the lines in the order the server made them.
let console_ = '';
let work;
let context;

function portOpen(port) {
  return new Promise((resolve) => {
    const s = connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

/** Checks condition every few milliseconds until it holds; false after a minute, which only ends a hang. */
async function eventually(condition) {
  const deadline = Date.now() + 60000;
  while (!condition()) {
    if (Date.now() >= deadline) return false;
    await new Promise((r) => setTimeout(r, 5));
  }
  return true;
}

/**
 * The peers of the connections open on the HTTP port, as /proc/net/tcp names them (the test
 * has a network namespace of its own: they are all the browser's and curl's).
 */
function openOnHttpPort() {
  return new Set(readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length > 3 && f[1].endsWith(':1388') && f[3] === '01')  // port 5000, ESTABLISHED
    .map((f) => f[2]));
}

before(async () => {
  assert.ok(serverPath, 'ECHO_SERVER must name the echo-server executable');
  server = spawn('/bin/sh', ['-c', 'exec "$0" 2>&1', serverPath], { stdio: ['ignore', 'pipe', 'inherit'] });
  server.stdout.setEncoding('utf8');
  server.stdout.on('data', (text) => { console_ += text; });
  const deadline = Date.now() + 60000;  // only ends a hang
  while (!(await portOpen(5000))) {
    assert.equal(server.exitCode, null, 'the server exited');
    assert.ok(Date.now() < deadline, 'the server did not start listening');
    await new Promise((r) => setTimeout(r, 20));
  }
  // The browser's profile, home, config, caches and runtime folder: all in one temporary
  // folder, removed at the end (it writes crash report settings and dconf's cache in its home
  // even with a profile of its own).
  work = mkdtempSync(join(tmpdir(), 'echo-chromium-'));
  const home = join(work, 'home');
  mkdirSync(home, { mode: 0o700 });
  mkdirSync(join(work, 'run'), { mode: 0o700 });
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: chromiumPath, headless: true, args: chromiumArgs, timeout: 60000,
    env: {
      ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'),
      XDG_DATA_HOME: join(home, '.local', 'share'), XDG_RUNTIME_DIR: join(work, 'run'),
    },
  });
});

after(async () => {
  if (context) await context.close();
  if (work) rmSync(work, { recursive: true, force: true });
  if (server && server.exitCode === null) {
    const gone = new Promise((r) => server.once('exit', r));
    process.kill(server.pid, 'SIGKILL');
    await gone;
  }
});

test('a submitted form shows the path and the urlencoded body', async () => {
  const page = await context.newPage();
  await page.setContent(`<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
    <form method="POST" action="http://127.0.0.1:5000/form?dropped=1">
      <input type="text" name="field" value="hello 你好">
      <button type="submit">Send</button>
    </form></body></html>`);
  const [response] = await Promise.all([
    page.waitForNavigation({ url: 'http://127.0.0.1:5000/form?dropped=1', timeout: 60000 }),
    page.click('button'),
  ]);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-security-policy'], 'sandbox');
  // The page runs no script under that policy: read what it shows from outside. The HTML
  // parser turns each CR LF into LF; rendering folds the line ends into spaces.
  const expected = 'Your Path: /form\nYour Data: field=hello+%E4%BD%A0%E5%A5%BD\n';
  assert.equal(await page.textContent('body'), expected);
  assert.equal(await page.innerText('body'), expected.trim().replace('\n', ' '));
  // The access log line leaves a few milliseconds after the response: wait for it.
  const logLine = /^127\.0\.0\.1 - - \[[^\]]+\] "POST \/form\?dropped=1 HTTP\/1\.1" 200 -$/m;
  assert.ok(await eventually(() => logLine.test(console_)), console_);
});

test('after three navigations another client is served, and the spare connections stay open', async () => {
  // The browser keeps spare connections open that send nothing. The sequential service holds
  // them aside: it never serves one in place of the next client, so it never has to give one
  // up for its silence (the console's "gave up" line, which comes 1 s into the wait), and it
  // keeps them open for when they speak.
  const page = await context.newPage();
  for (let i = 1; i <= 3; ++i) {
    const response = await page.goto(`http://127.0.0.1:5000/nav?n=${i}`, { timeout: 60000 });
    assert.equal(response.status(), 200);
  }
  assert.ok(await eventually(() => openOnHttpPort().size > 0), 'the browser holds no connection open');
  const before = openOnHttpPort();
  // --max-time only ends a hang; what is asserted is what the server reports.
  const { stdout } = await promisify(execFile)('curl', ['-sS', '--max-time', '60', 'http://127.0.0.1:5000/after?b=1']);
  assert.equal(stdout, 'Your Path: /after\r\nYour Data: b=1\r\n');
  const served = /^127\.0\.0\.1 - - \[[^\]]+\] "GET \/after\?b=1 HTTP\/1\.1" 200 -$/m;
  assert.ok(await eventually(() => served.test(console_)), console_);
  // Every line made before the access line of curl's answer has come by now, in order.
  const upToCurl = console_.slice(0, console_.search(served));
  assert.doesNotMatch(upToCurl, /^gave up /m, 'a silent connection held curl up');
  const stillOpen = [...openOnHttpPort()].filter((peer) => before.has(peer));
  assert.ok(stillOpen.length > 0, `the browser's connections were closed: ${[...before]} before curl, none after`);
});
