// A real browser submits an HTML form to the echo server and shows the echo.
// ECHO_SERVER names the server executable; the test starts it and kills it by its pid.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const serverPath = process.env.ECHO_SERVER;
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
// Nothing beyond this machine: no background fetches, updates, sync or QUIC.
const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

let server;
let serverErr = '';
let profile;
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

before(async () => {
  assert.ok(serverPath, 'ECHO_SERVER must name the echo-server executable');
  server = spawn(serverPath, [], { stdio: ['ignore', 'ignore', 'pipe'] });
  server.stderr.setEncoding('utf8');
  server.stderr.on('data', (text) => { serverErr += text; });
  const deadline = Date.now() + 60000;  // only ends a hang
  while (!(await portOpen(5000))) {
    assert.equal(server.exitCode, null, 'the server exited');
    assert.ok(Date.now() < deadline, 'the server did not start listening');
    await new Promise((r) => setTimeout(r, 20));
  }
  profile = mkdtempSync(join(tmpdir(), 'echo-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: true, args: chromiumArgs, timeout: 60000,
  });
});

after(async () => {
  if (context) await context.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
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
  assert.ok(await eventually(() => logLine.test(serverErr)), serverErr);
});

test('after three navigations another client is still answered', async () => {
  // The browser keeps a spare connection open that sends nothing; the sequential service
  // must not hold the next client behind it.
  const page = await context.newPage();
  for (let i = 1; i <= 3; ++i) {
    const response = await page.goto(`http://127.0.0.1:5000/nav?n=${i}`, { timeout: 60000 });
    assert.equal(response.status(), 200);
  }
  const start = Date.now();
  // Bounded only to stop a hang; the time is printed, not asserted.
  const { stdout } = await promisify(execFile)('curl', ['-sS', '--max-time', '60', 'http://127.0.0.1:5000/after?b=1']);
  console.log(`curl answered ${((Date.now() - start) / 1000).toFixed(2)} s after three navigations`);
  assert.equal(stdout, 'Your Path: /after\r\nYour Data: b=1\r\n');
});
