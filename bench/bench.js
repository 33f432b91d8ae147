// The benchmark driver: starts the echo program and its peers, runs every load against
// each of them in turn (load by load, repeated), and writes the report with a plot.
// bench/run.sh runs it inside a private network namespace; see bench/README.md.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const argv = process.argv.slice(2);
const quick = argv.includes('--quick');
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const buildDir = path.resolve(option('--build', path.join(root, 'build-bench')));
const outDir = path.resolve(option('--out', quick ? path.join(buildDir, 'bench-results') : path.join(root, 'docs')));

// HTTP loads are short and many: a virtual machine's speed drifts from one second to the next,
// and CPU per request is judged to within 5%, on the median of the repetitions.
const settings = quick
  ? { reps: 1, httpReps: 1, httpSeconds: 1, pingSeconds: 1, streamMiB: 256, idleConnections: 10000, startupReps: 3 }
  : { reps: 3, httpReps: 7, httpSeconds: 2, pingSeconds: 4, streamMiB: 256, idleConnections: 10000, startupReps: 5 };
// Connections that first echo a burst, to show what a burst leaves behind once it is over.
const burst = { connections: 1000, bytes: 65536 };

const bin = {
  server: path.join(buildDir, 'echo-server'),
  load: path.join(buildDir, 'bench', 'echo_load'),
  refHttp: path.join(buildDir, 'bench', 'ref_http_echo'),
  refTcp: path.join(buildDir, 'bench', 'ref_tcp_echo'),
};
const isRoot = process.getuid && process.getuid() === 0;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'echo-bench-'));
const clockTicks = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString()) || 100;

// ---------------------------------------------------------------- processes

const running = new Map(); // pid -> name, so that every exit path stops what we started

function startProcess(name, command, args, { stdout = 'ignore', stderr = 'ignore' } = {}) {
  const open = (where) => (where === 'ignore' ? 'ignore' : fs.openSync(where, 'a'));
  // Servers get a head start over the load clients when we may give it (root).
  const [cmd, cmdArgs] = isRoot ? ['nice', ['-n', '-10', command, ...args]] : [command, args];
  const child = spawn(cmd, cmdArgs, { stdio: ['ignore', open(stdout), open(stderr)] });
  running.set(child.pid, name);
  child.on('exit', () => running.delete(child.pid));
  return child;
}

function stopProcess(child) {
  if (!running.has(child.pid)) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    process.kill(child.pid, 'SIGTERM');
  });
}

process.on('exit', () => {
  for (const pid of running.keys()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch (e) {
      // already gone
    }
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

function connectOnce(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

async function waitForPorts(ports) {
  const until = Date.now() + 10000;
  for (const port of ports) {
    while (!(await connectOnce(port))) {
      if (Date.now() > until) throw new Error(`port ${port} is not listening`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sleepSync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

/// Waits until a file has stopped growing for a moment (at most 3 s).
function settle(file) {
  const until = Date.now() + 3000;
  let size = -1;
  let stableSince = Date.now();
  while (Date.now() < until) {
    const now = fs.statSync(file).size;
    if (now !== size) {
      size = now;
      stableSince = Date.now();
    } else if (Date.now() - stableSince >= 200) {
      return;
    }
    sleepSync(20);
  }
}

/// The process and every descendant of it (nginx: master and worker).
function processTree(pid) {
  const all = [pid];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    let children = '';
    try {
      children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    } catch (e) {
      continue; // a connection's thread that ended meanwhile
    }
    if (children) children.split(' ').forEach((c) => all.push(...processTree(Number(c))));
  }
  return all;
}

/// utime + stime in seconds of a process and all its descendants.
function cpuSeconds(pid) {
  let ticks = 0;
  for (const p of processTree(pid)) {
    const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    ticks += Number(fields[11]) + Number(fields[12]); // fields 14 and 15 of the full line
  }
  return ticks / clockTicks;
}

// While the HTTP loads run, the servers have core 0 and the load tools the other cores: placed
// by the scheduler, client and server share a core in some runs and not in others, and the
// server's CPU per request moved by 15-30% between repetitions on a two-core machine.
const cpuCount = os.cpus().length;
const cores = cpuCount >= 2 ? { server: '0', load: cpuCount === 2 ? '1' : `1-${cpuCount - 1}`, all: `0-${cpuCount - 1}` } : null;

/// Sets the cores of every thread of a server and its descendants.
function pin(child, which) {
  if (!cores) return;
  for (const p of processTree(child.pid)) {
    const r = spawnSync('taskset', ['-a', '-p', '-c', cores[which], String(p)], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`taskset ${p}: ${r.stderr}`);
  }
}

/// Runs an HTTP load tool on the load cores.
const runLoad = (command, args) => (cores ? run('taskset', ['-c', cores.load, command, ...args]) : run(command, args));

function run(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.error) throw r.error;
  return { status: r.status, out: r.stdout + r.stderr };
}

function keyValues(text) {
  const out = {};
  for (const m of text.matchAll(/(\w+)=([\w.]+)/g)) out[m[1]] = Number.isNaN(Number(m[2])) ? m[2] : Number(m[2]);
  return out;
}

// ---------------------------------------------------------------- servers

const NGINX_TEXT = 'Your Path: /\\r\\nYour Data: \\r\\n';

function nginxFiles() {
  const prefix = path.join(tmp, 'nginx');
  fs.mkdirSync(prefix, { recursive: true });
  const conf = path.join(prefix, 'nginx.conf');
  fs.writeFileSync(
    conf,
    `worker_processes 1;
daemon off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path ${prefix}/body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
  server {
    listen 127.0.0.1:8080;
    location / {
      default_type "text/html; charset=UTF-8";
      return 200 "${NGINX_TEXT}";
    }
  }
}
`,
  );
  return ['-p', prefix, '-c', conf, '-e', path.join(prefix, 'error.log')];
}

const logs = { ours: path.join(tmp, 'ours-access.log'), ref: path.join(tmp, 'ref-access.log') };

const servers = {
  ours: {
    label: 'echo-server',
    start: () => startProcess('echo-server', bin.server, [], { stderr: logs.ours }),
    http: 5000,
    tcp: 5001,
    log: logs.ours,
  },
  nginx: { label: 'nginx', start: () => startProcess('nginx', 'nginx', nginxFiles()), http: 8080 },
  nodeHttp: {
    label: 'Node.js',
    start: () => startProcess('node-http', 'node', [path.join(__dirname, 'peers', 'http_echo.js'), '8081']),
    http: 8081,
  },
  refHttp: {
    label: 'C reference',
    start: () => startProcess('ref-http', bin.refHttp, ['8083'], { stderr: logs.ref }),
    http: 8083,
    log: logs.ref,
  },
  nodeTcp: {
    label: 'Node.js',
    start: () => startProcess('node-tcp', 'node', [path.join(__dirname, 'peers', 'tcp_echo.js'), '8082']),
    tcp: 8082,
  },
  refTcp: { label: 'C reference', start: () => startProcess('ref-tcp', bin.refTcp, ['8084']), tcp: 8084 },
};
const httpServers = ['ours', 'nginx', 'nodeHttp', 'refHttp'];
const tcpServers = ['ours', 'refTcp', 'nodeTcp'];

const portsOf = (s) => [s.http, s.tcp].filter(Boolean);

async function startServer(key) {
  const s = servers[key];
  const child = s.start();
  await waitForPorts(portsOf(s));
  return child;
}

// ---------------------------------------------------------------- checks before the loads

function httpGet(port, request) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(request));
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
    s.on('error', reject);
    s.setTimeout(5000, () => reject(new Error(`no answer on port ${port}`)));
  });
}

async function checkHttp(key) {
  const s = servers[key];
  const response = await httpGet(s.http, 'GET / HTTP/1.0\r\n\r\n');
  const [head, body] = response.split('\r\n\r\n');
  if (!head.startsWith('HTTP/1.') || !head.includes(' 200 ') || body !== 'Your Path: /\r\nYour Data: \r\n')
    throw new Error(`${s.label} answered unexpectedly:\n${response}`);
  const date = /\r\nDate: ([^\r]+)/.exec(head);
  if (!date || Math.abs(Date.parse(date[1]) - Date.now()) > 2000) throw new Error(`${s.label}: Date header off`);
}

// ---------------------------------------------------------------- loads

/// wrk's times, such as "42.00us", "4.20ms" or "1.03s", in µs.
function wrkMicroseconds(text) {
  const m = /^([\d.]+)(us|ms|s|m)$/.exec(text);
  if (!m) throw new Error(`wrk: unexpected time "${text}"`);
  return Math.round(Number(m[1]) * { us: 1, ms: 1e3, s: 1e6, m: 60e6 }[m[2]]);
}

function wrk(port, connections, seconds) {
  // One thread per core it has: two threads on one core wait out each other's time slices.
  const threads = Math.min(connections, cores ? cpuCount - 1 : 2);
  const r = runLoad('wrk', [`-t${threads}`, `-c${connections}`, `-d${seconds}s`, '--latency', '-H', 'Connection: close', `http://127.0.0.1:${port}/`]);
  const requests = Number((/(\d+) requests in/.exec(r.out) || [])[1]);
  const socket = /Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/.exec(r.out);
  const non2xx = Number((/Non-2xx or 3xx responses: (\d+)/.exec(r.out) || [0, 0])[1]);
  const errors = non2xx + (socket ? Number(socket[1]) + Number(socket[3]) : 0);
  // A request that waited past wrk's 2 s: at 64 connections against a listen queue of 5, a
  // handshake or request dropped while the queue was full and sent again later. Counted, not failed.
  const timeouts = socket ? Number(socket[4]) : 0;
  if (r.status !== 0 || !requests) throw new Error(`wrk failed:\n${r.out}`);
  // Latency: from the request's first byte sent to its response's last byte read; a request
  // that took wrk's 2 s or more is a time-out and not in these figures.
  const field = (re) => {
    const m = re.exec(r.out);
    if (!m) throw new Error(`wrk: no ${re} in its output:\n${r.out}`);
    return m[1];
  };
  // wrk pads a time in seconds with a blank: "    1.10s ".
  const percentile = (p) => wrkMicroseconds(field(new RegExp(`^[ \\t]+${p}%[ \\t]+(\\S+)[ \\t]*$`, 'm')));
  const max = wrkMicroseconds(field(/^[ \t]+Latency[ \t]+\S+[ \t]+\S+[ \t]+(\S+)/m));
  return { requests, rate: Number(field(/Requests\/sec:\s+([\d.]+)/)), errors, timeouts, p50: percentile(50), p99: percentile(99), max };
}

function ab(port, connections, seconds) {
  // -t first: it sets a request cap of its own that the -n after it lifts. -e writes the
  // percentiles in µs steps (its table on the console has whole ms only).
  const csv = path.join(tmp, 'ab-percentiles.csv');
  const r = runLoad('ab', ['-q', '-S', '-d', '-e', csv, '-t', String(seconds), '-n', '10000000', '-c', String(connections), `http://127.0.0.1:${port}/`]);
  const requests = Number((/Complete requests:\s+(\d+)/.exec(r.out) || [])[1]);
  const failed = Number((/Failed requests:\s+(\d+)/.exec(r.out) || [0, 0])[1]);
  const non2xx = Number((/Non-2xx responses:\s+(\d+)/.exec(r.out) || [0, 0])[1]);
  if (r.status !== 0 || !requests) throw new Error(`ab failed:\n${r.out}`);
  // Latency: from the start of the connect to the end of the response; "100" is the longest.
  const ms = {};
  for (const m of fs.readFileSync(csv, 'utf8').matchAll(/^(\d+),([\d.]+)$/gm)) ms[m[1]] = Number(m[2]);
  fs.rmSync(csv);
  const [p50, p99, max] = ['50', '99', '100'].map((p) => Math.round(ms[p] * 1e3));
  return { requests, rate: Number(/Requests per second:\s+([\d.]+)/.exec(r.out)[1]), errors: failed + non2xx, p50, p99, max };
}

function echoLoad(args) {
  const r = run(bin.load, args);
  if (r.status !== 0) throw new Error(`echo_load ${args.join(' ')} failed:\n${r.out}`);
  return keyValues(r.out);
}

// 64 connections overflow a listen queue of 5: the handshakes dropped then are retried for
// a while after the load, so that load comes last, where it disturbs no other HTTP load.
const httpLoads = [
  { name: 'wrk c=1', run: (port) => wrk(port, 1, settings.httpSeconds), connections: 1 },
  { name: 'wrk c=8', run: (port) => wrk(port, 8, settings.httpSeconds), connections: 8 },
  { name: 'ab c=1', run: (port) => ab(port, 1, settings.httpSeconds), connections: 1 },
  { name: 'ab c=8', run: (port) => ab(port, 8, settings.httpSeconds), connections: 8 },
  { name: 'wrk c=64', run: (port) => wrk(port, 64, settings.httpSeconds), connections: 64 },
].map((l) => ({ ...l, http: true }));

const tcpLoads = [1, 100, 1000].map((c) => ({
  name: `ping-pong c=${c}`,
  run: (port) => {
    const r = echoLoad(['pingpong', String(port), String(c), String(settings.pingSeconds)]);
    return { requests: r.round_trips, rate: r.rate, p50: r.p50_us, p99: r.p99_us, errors: 0 };
  },
}));
tcpLoads.push({
  name: `stream ${settings.streamMiB} MiB`,
  run: (port) => {
    const r = echoLoad(['stream', String(port), String(settings.streamMiB)]);
    return { requests: r.bytes / 1e6, rate: r.mb_per_s, errors: 0 };
  },
});

const results = {}; // `${load}|${server}` -> [{rate, cpu, ...}]
const record = (load, key, value) => (results[`${load}|${key}`] ||= []).push(value);

function measure(load, key, child, port) {
  const s = servers[key];
  const before = cpuSeconds(child.pid);
  const r = load.run(port);
  const cpu = cpuSeconds(child.pid) - before;
  if (load.http && s.log) {
    // The access log is really written: one line per answered request, then it starts afresh.
    // Connections still queued when a client stopped are served (and logged) afterwards, some
    // only after a retransmitted handshake, so a few lines may belong to the load before.
    settle(s.log);
    const lines = fs.readFileSync(s.log, 'latin1').split('\n').length - 1;
    const slack = 4 * Math.max(...httpLoads.map((l) => l.connections));
    if (lines < r.requests || lines > r.requests + slack)
      throw new Error(`${s.label}: ${lines} log lines for ${r.requests} requests`);
    fs.truncateSync(s.log, 0);
  }
  if (r.errors) throw new Error(`${s.label} ${load.name}: ${r.errors} errors`);
  record(load.name, key, { ...r, cpuUs: (cpu * 1e6) / r.requests });
  const extra =
    (r.p99 !== undefined ? `  p50 ${r.p50} µs  p99 ${r.p99} µs` : '') + (r.max !== undefined ? `  max ${r.max} µs` : '') + (r.timeouts ? `  ${r.timeouts} timed out` : '');
  console.log(`  ${load.name.padEnd(16)} ${s.label.padEnd(12)} ${r.rate.toFixed(1).padStart(10)}/s  cpu ${((cpu * 1e6) / r.requests).toFixed(2)} µs${extra}`);
}

// Rotates the order each repetition, so no server always runs right after the same one.
const rotate = (list, by) => list.map((_, i) => list[(i + by) % list.length]);

async function throughput() {
  const started = {};
  for (const key of new Set([...httpServers, ...tcpServers])) started[key] = await startServer(key);
  try {
    for (const key of httpServers) await checkHttp(key);
    // A short warm-up of every server first (Node.js compiles its hot paths as it runs).
    for (const key of httpServers) wrk(servers[key].http, 8, 1);
    for (const key of tcpServers) echoLoad(['pingpong', String(servers[key].tcp), '100', '1']);
    for (const log of Object.values(logs)) fs.truncateSync(log, 0);
    for (const key of httpServers) pin(started[key], 'server');
    for (let rep = 0; rep < settings.httpReps; ++rep) {
      console.log(`HTTP repetition ${rep + 1} of ${settings.httpReps}`);
      for (const load of httpLoads)
        for (const key of rotate(httpServers, rep)) measure(load, key, started[key], servers[key].http);
    }
    for (const key of httpServers) pin(started[key], 'all');
    for (let rep = 0; rep < settings.reps; ++rep) {
      console.log(`byte-echo repetition ${rep + 1} of ${settings.reps}`);
      for (const load of tcpLoads)
        for (const key of rotate(tcpServers, rep)) measure(load, key, started[key], servers[key].tcp);
    }
  } finally {
    for (const child of Object.values(started)) await stopProcess(child);
  }
}

async function memory() {
  console.log(`${settings.idleConnections} idle connections, fresh servers`);
  for (let rep = 0; rep < settings.reps; ++rep) {
    for (const key of rotate(tcpServers, rep)) {
      const child = await startServer(key);
      try {
        await sleep(300);
        const r = echoLoad(['idle', String(servers[key].tcp), String(settings.idleConnections), String(child.pid), '1000']);
        record('idle', key, r);
        console.log(`  ${servers[key].label.padEnd(12)} idle ${r.rss_idle_kib} KiB, ${r.bytes_per_connection} B per connection`);
      } finally {
        await stopProcess(child);
      }
    }
  }
  console.log(`${burst.connections} connections idle after a ${burst.bytes / 1024} KiB burst each`);
  for (const key of tcpServers) {
    const child = await startServer(key);
    try {
      await sleep(300);
      const args = ['idle', String(servers[key].tcp), String(burst.connections), String(child.pid), '500', String(burst.bytes)];
      const t0 = Date.now();
      const r = echoLoad(args);
      record('burst', key, { ...r, msPerConnection: (Date.now() - t0 - 500) / burst.connections });
      console.log(`  ${servers[key].label.padEnd(12)} ${r.bytes_per_connection} B per connection`);
    } finally {
      await stopProcess(child);
    }
  }
}

function startup() {
  console.log('start-up to listening');
  const commands = {
    ours: ['5000,5001', '--', bin.server],
    nginx: ['8080', '--', 'nginx', ...nginxFiles()],
  };
  for (let rep = 0; rep < settings.startupReps; ++rep) {
    for (const key of rotate(Object.keys(commands), rep)) {
      const r = echoLoad(['startup', ...commands[key]]);
      record('startup', key, r.startup_ms);
    }
  }
}

// ---------------------------------------------------------------- counts (untimed)

// Noise hides a few µs on this machine; counts do not. Each server is started afresh, warmed
// up, then counted over a fixed load: its system calls by name (strace attached to all its
// processes and threads), and for echo-server and the C reference their user-space
// instructions (callgrind). The loads run slower under the tools, so no rate is taken here.
const countedRequests = quick ? 1000 : 2000;
const countLoads = [
  { name: 'wrk c=1', run: (port) => wrk(port, 1, 1) },
  { name: 'wrk c=8', run: (port) => wrk(port, 8, 1) },
  { name: 'ab c=1', run: (port) => abCount(port, 1, countedRequests) },
  { name: 'ab c=8', run: (port) => abCount(port, 8, countedRequests) },
];
const counts = { syscalls: {}, instructions: {} }; // syscalls[`${load}|${key}`] = {name: per request}

function abCount(port, connections, n) {
  const r = run('ab', ['-q', '-n', String(n), '-c', String(connections), `http://127.0.0.1:${port}/`]);
  const requests = Number((/Complete requests:\s+(\d+)/.exec(r.out) || [])[1]);
  if (r.status !== 0 || requests !== n) throw new Error(`ab failed:\n${r.out}`);
  return { requests };
}

/// Waits until a file holds text (at most 10 s).
async function waitForText(file, text) {
  const until = Date.now() + 10000;
  while (!(fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text))) {
    if (Date.now() > until) throw new Error(`${file}: no "${text}"`);
    await sleep(20);
  }
}

/// strace -c's table: calls of each system call.
function parseStraceSummary(text) {
  const calls = {};
  for (const line of text.split('\n')) {
    const f = line.trim().split(/\s+/);
    // % time, seconds, usecs/call, calls, [errors], syscall
    if (f.length >= 5 && /^[\d.]+$/.test(f[0]) && f[f.length - 1] !== 'total') calls[f[f.length - 1]] = Number(f[3]);
  }
  return calls;
}

async function countSyscalls(key, load) {
  const s = servers[key];
  const child = await startServer(key);
  const out = path.join(tmp, `strace-${key}.txt`);
  const err = path.join(tmp, `strace-${key}.err`);
  try {
    wrk(s.http, 8, 1); // warm-up, uncounted
    const pids = processTree(child.pid).flatMap((p) => ['-p', String(p)]);
    const tracer = spawn('strace', ['-f', '-c', '-o', out, ...pids], { stdio: ['ignore', 'ignore', fs.openSync(err, 'w')] });
    running.set(tracer.pid, 'strace');
    tracer.on('exit', () => running.delete(tracer.pid));
    await waitForText(err, 'attached');
    const r = load.run(s.http);
    const exited = new Promise((resolve) => tracer.once('exit', resolve));
    process.kill(tracer.pid, 'SIGINT'); // detaches and writes its table
    await exited;
    const calls = parseStraceSummary(fs.readFileSync(out, 'utf8'));
    const per = {};
    for (const [name, n] of Object.entries(calls)) per[name] = n / r.requests;
    counts.syscalls[`${load.name}|${key}`] = per;
    const top = Object.entries(per).filter(([, v]) => v >= 0.01).sort((a, b) => b[1] - a[1]);
    console.log(`  ${load.name.padEnd(8)} ${s.label.padEnd(12)} ${top.map(([n, v]) => `${n} ${v.toFixed(2)}`).join(', ')}`);
  } finally {
    await stopProcess(child);
  }
}

/// The program under callgrind, serving n requests of ab c=1 before it is stopped; returns
/// callgrind_annotate's account of the whole run.
async function callgrindRun(key, command, args, port, n) {
  const file = path.join(tmp, `callgrind-${key}-${n}.out`);
  const child = spawn('valgrind', ['--tool=callgrind', `--callgrind-out-file=${file}`, command, ...args], {
    stdio: ['ignore', 'ignore', fs.openSync(path.join(tmp, `callgrind-${key}.err`), 'w')],
  });
  running.set(child.pid, `callgrind ${key}`);
  child.on('exit', () => running.delete(child.pid));
  try {
    const until = Date.now() + 60000; // the program starts slowly under valgrind
    while (!(await connectOnce(port))) {
      if (Date.now() > until) throw new Error(`${key} under callgrind: port ${port} is not listening`);
      await sleep(100);
    }
    abCount(port, 1, n);
    await sleep(200); // the access log's writer is done
  } finally {
    await stopProcess(child); // callgrind writes its counts as the program ends
  }
  return run('callgrind_annotate', [file]).out;
}

async function countInstructions(key, command, args, port) {
  // Two runs that differ only in the requests served: start-up and the readiness probe cancel out.
  const totalOf = (text) => Number(/([\d,]+)\s+\(100\.0%\)\s+PROGRAM TOTALS/.exec(text)[1].replace(/,/g, ''));
  const one = await callgrindRun(key, command, args, port, 1);
  const many = await callgrindRun(key, command, args, port, countedRequests + 1);
  const perRequest = (totalOf(many) - totalOf(one)) / countedRequests;
  const top = [];
  for (const m of many.matchAll(/^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(\S.*?)\s*$/gm)) {
    if (m[2].includes('PROGRAM TOTALS') || top.length === 10) continue;
    // "file:function(args) [object]" -> "function"
    const name = m[2]
      .replace(/\s*\[[^\]]*\]$/, '') // the object file
      .replace(/^[^:]*?:(?!:)/, '') // the source file
      .replace(/\s*\[clone[^\]]*\]/g, '')
      .replace(/\(anonymous namespace\)/g, '{anonymous}')
      .replace(/\(.*$/, '') // the parameters
      .replace(/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/g, 'std::string');
    top.push({ name, perRequest: Number(m[1].replace(/,/g, '')) / (countedRequests + 1) });
  }
  counts.instructions[key] = { perRequest, top };
  console.log(`  ${servers[key].label.padEnd(12)} ${fmt(perRequest)} instructions per request`);
}

async function countPass() {
  console.log(`system calls per request (strace, ${countedRequests} requests for ab, 1 s for wrk)`);
  for (const load of countLoads) for (const key of httpServers) await countSyscalls(key, load);
  console.log(`user-space instructions per request (callgrind, ab c=1, ${countedRequests} requests)`);
  await countInstructions('ours', bin.server, [], servers.ours.http);
  await countInstructions('refHttp', bin.refHttp, [String(servers.refHttp.http)], servers.refHttp.http);
}

// ---------------------------------------------------------------- report

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const med = (load, key, field) => median((results[`${load}|${key}`] || []).map((r) => (field ? r[field] : r)));
const fmt = (x, digits = 0) => (x === undefined || Number.isNaN(x) ? '–' : x.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits }));
/// The median of each repetition's ratio of two servers' figures: runs made seconds apart. The
/// machine's speed drifts between repetitions, and a ratio of medians can set a figure from a
/// fast moment against one from a slow moment.
const pairedRatio = (load, a, b, field) => {
  const bs = results[`${load}|${b}`] || [];
  return median((results[`${load}|${a}`] || []).map((x, i) => x[field] / (bs[i] || {})[field]));
};
const ratio = (x) => fmt(x, 2) + '×';
const goalRatio = (x) => fmt(x, 3) + '×';
/// µs as ms, to about three significant digits.
const fmtMs = (us) => fmt(us / 1e3, us < 1e3 ? 3 : us < 1e4 ? 2 : us < 1e5 ? 1 : 0);

function machine() {
  const cpu = fs.readFileSync('/proc/cpuinfo', 'utf8');
  const model = (/model name\s*:\s*(.+)/.exec(cpu) || [])[1] || 'unknown';
  const commit = run('git', ['-C', root, 'rev-parse', '--short', 'HEAD']).out.trim();
  const dirty = run('git', ['-C', root, 'status', '--porcelain', '--', 'src', 'bench', 'CMakeLists.txt']).out.trim();
  return {
    date: new Date().toISOString().replace('T', ' ').slice(0, 16) + ' UTC',
    commit: commit + (dirty ? ' (with uncommitted changes)' : ''),
    nproc: os.cpus().length,
    model,
    kernel: os.release(),
  };
}

function report(m, loadAvg) {
  const L = [];
  const goals = [];
  const goal = (what, value, met) => goals.push(`| ${what} | ${value} | ${met ? 'met' : '**missed**'} |`);
  L.push('# Benchmarks', '');
  L.push(`Run on ${m.date}, commit ${m.commit}; ${m.nproc} cores (${m.model}), Linux ${m.kernel}; load average ${loadAvg} at the start.`);
  L.push(
    `Made by \`bench/run.sh${quick ? ' --quick' : ''}\`: each load run against every server in turn, the HTTP loads ${settings.httpReps} time(s) for ${settings.httpSeconds} s each, ` +
      `the byte-echo loads ${settings.reps} time(s) (ping-pong for ${settings.pingSeconds} s); every figure is the median, and a ratio between two servers is the median of each repetition's ratio (runs seconds apart). Server CPU is utime + stime of the server's processes over the load. ` +
      'The machine is shared with other work, so single figures are noisy; the ratios come from the same run.',
    '',
  );
  L.push('![benchmark plot](benchmarks.png)', '');

  L.push('## HTTP echo (one request per connection)', '');
  L.push(
    '| load | echo-server req/s | nginx | Node.js | C reference | vs nginx | vs Node.js | vs C | CPU µs/req echo-server | nginx | Node.js | C reference | CPU vs nginx | CPU vs C | ' +
      'p50 / p99 / max ms echo-server | nginx | Node.js | C reference | p99 vs C |',
  );
  L.push('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const load of httpLoads) {
    const r = (k) => med(load.name, k, 'rate');
    const c = (k) => med(load.name, k, 'cpuUs');
    const p99 = (k) => med(load.name, k, 'p99');
    const lat = (k) => `${fmtMs(med(load.name, k, 'p50'))} / ${fmtMs(p99(k))} / ${fmtMs(med(load.name, k, 'max'))}`;
    const vs = (k, field) => pairedRatio(load.name, 'ours', k, field);
    L.push(
      `| ${load.name} | ${fmt(r('ours'))} | ${fmt(r('nginx'))} | ${fmt(r('nodeHttp'))} | ${fmt(r('refHttp'))} | ${ratio(vs('nginx', 'rate'))} | ${ratio(vs('nodeHttp', 'rate'))} | ${ratio(vs('refHttp', 'rate'))} | ` +
        `${fmt(c('ours'), 1)} | ${fmt(c('nginx'), 1)} | ${fmt(c('nodeHttp'), 1)} | ${fmt(c('refHttp'), 1)} | ${ratio(vs('nginx', 'cpuUs'))} | ${ratio(vs('refHttp', 'cpuUs'))} | ` +
        `${lat('ours')} | ${lat('nginx')} | ${lat('nodeHttp')} | ${lat('refHttp')} | ${ratio(vs('refHttp', 'p99'))} |`,
    );
    if (load.connections <= 8) {
      goal(`HTTP ${load.name}: req/s ≥ 1.0× nginx`, goalRatio(vs('nginx', 'rate')), vs('nginx', 'rate') >= 1);
      goal(`HTTP ${load.name}: CPU per request ≤ 0.9× nginx`, goalRatio(vs('nginx', 'cpuUs')), vs('nginx', 'cpuUs') <= 0.9);
      goal(`HTTP ${load.name}: req/s ≥ 1.0× C reference`, goalRatio(vs('refHttp', 'rate')), vs('refHttp', 'rate') >= 1);
      goal(`HTTP ${load.name}: CPU per request ≤ 1.05× C reference`, goalRatio(vs('refHttp', 'cpuUs')), vs('refHttp', 'cpuUs') <= 1.05);
      // On a µs scale a single scheduling delay is a large ratio, hence the 1 ms floor.
      goal(
        `HTTP ${load.name}: p99 ≤ 1.5× C reference, or within 1 ms of it`,
        `${fmtMs(p99('ours'))} vs ${fmtMs(p99('refHttp'))} ms`,
        p99('ours') <= Math.max(1.5 * p99('refHttp'), p99('refHttp') + 1e3),
      );
    }
  }
  L.push('');
  L.push(
    'Latency is per request: wrk times it from the first byte of the request sent to the last byte of the response read, and counts a request that takes its 2 s or more as a time-out, left out of these figures; ' +
      'ab times it from the start of the connect to the end of the response. max is the longest request of a load.',
    '',
  );

  L.push('## HTTP echo: system calls and instructions per request', '');
  L.push(
    `Counted in a pass of their own, untimed: strace attached to every process and thread of the server over a fixed load (ab: ${countedRequests} requests; wrk: 1 s, divided by the requests it made), after a warm-up. Calls made less than once per hundred requests are left out.`,
    '',
  );
  L.push('| load | server | calls per request | by name |', '|---|---|---:|---|');
  for (const load of countLoads)
    for (const key of httpServers) {
      const per = counts.syscalls[`${load.name}|${key}`] || {};
      const named = Object.entries(per).filter(([, v]) => v >= 0.01).sort((a, b) => b[1] - a[1]);
      const sum = named.reduce((t, [, v]) => t + v, 0);
      L.push(`| ${load.name} | ${servers[key].label} | ${fmt(sum, 2)} | ${named.map(([n, v]) => `${n} ${fmt(v, 2)}`).join(', ')} |`);
    }
  L.push('');
  L.push(`User-space instructions per request (callgrind, all threads, ab c=1): the difference between a run that serves ${countedRequests + 1} requests and one that serves 1, divided by ${countedRequests}.`, '');
  L.push('| server | instructions per request |', '|---|---:|');
  for (const key of ['ours', 'refHttp'])
    L.push(`| ${servers[key].label} | ${fmt((counts.instructions[key] || {}).perRequest)} |`);
  L.push('', 'Where echo-server\'s go (self cost, per request of the longer run, start-up included):', '', '| function | instructions |', '|---|---:|');
  for (const t of (counts.instructions.ours || { top: [] }).top) L.push(`| \`${t.name.replace(/\|/g, '\\|')}\` | ${fmt(t.perRequest)} |`);
  L.push('');

  L.push('## Byte echo', '');
  L.push('| load | echo-server | C reference | Node.js | vs C | vs Node.js | p50 / p99 µs echo-server | C reference | Node.js | CPU µs per round trip (per MB for the stream) echo-server | C reference | Node.js |');
  L.push('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const load of tcpLoads) {
    const r = (k) => med(load.name, k, 'rate');
    const c = (k) => med(load.name, k, 'cpuUs');
    const lat = (k) => (load.name.startsWith('ping') ? `${fmt(med(load.name, k, 'p50'), 0)} / ${fmt(med(load.name, k, 'p99'), 0)}` : '–');
    const unit = load.name.startsWith('ping') ? ' rt/s' : ' MB/s';
    const vs = (k) => pairedRatio(load.name, 'ours', k, 'rate');
    L.push(
      `| ${load.name} | ${fmt(r('ours'))}${unit} | ${fmt(r('refTcp'))} | ${fmt(r('nodeTcp'))} | ${ratio(vs('refTcp'))} | ${ratio(vs('nodeTcp'))} | ` +
        `${lat('ours')} | ${lat('refTcp')} | ${lat('nodeTcp')} | ${fmt(c('ours'), 1)} | ${fmt(c('refTcp'), 1)} | ${fmt(c('nodeTcp'), 1)} |`,
    );
    if (load.name.startsWith('ping')) {
      goal(`${load.name}: ≥ 1.0× C reference`, goalRatio(vs('refTcp')), vs('refTcp') >= 1);
      goal(`${load.name}: ≥ 1.3× Node.js`, goalRatio(vs('nodeTcp')), vs('nodeTcp') >= 1.3);
      const p99 = (k) => med(load.name, k, 'p99');
      goal(`${load.name}: p99 no worse than the C reference`, `${fmt(p99('ours'))} vs ${fmt(p99('refTcp'))} µs`, p99('ours') <= p99('refTcp'));
    } else {
      goal('stream: ≥ 1.0× C reference', goalRatio(vs('refTcp')), vs('refTcp') >= 1);
      goal('stream (stretch): ≥ 1.0× Node.js', goalRatio(vs('nodeTcp')), vs('nodeTcp') >= 1);
    }
  }
  L.push('');

  L.push(`## Memory: ${settings.idleConnections.toLocaleString('en-US')} idle byte-echo connections`, '');
  L.push('Each connection is opened and checked with a one-byte echo, then all are held; per connection = (resident set with them held − resident set before) / connections, on a freshly started server.', '');
  L.push('| server | resident when idle | resident with all held | per connection | dropped or failed |');
  L.push('|---|---:|---:|---:|---:|');
  for (const key of tcpServers) {
    const v = (f) => med('idle', key, f);
    L.push(`| ${servers[key].label} | ${fmt(v('rss_idle_kib'))} KiB | ${fmt(v('rss_held_kib'))} KiB | ${fmt(v('bytes_per_connection') / 1024, 1)} KiB | ${fmt(v('failures') + v('dropped'))} |`);
  }
  L.push('');
  L.push(
    `After a burst: ${burst.connections.toLocaleString('en-US')} connections that each first echo ${burst.bytes / 1024} KiB, then stay idle (one run). ` +
      'The time column is the time per connection to connect and echo the burst and one byte.',
    '',
  );
  L.push('| server | per connection | time per connection |', '|---|---:|---:|');
  for (const key of tcpServers)
    L.push(`| ${servers[key].label} | ${fmt(med('burst', key, 'bytes_per_connection') / 1024, 1)} KiB | ${fmt(med('burst', key, 'msPerConnection'), 2)} ms |`);
  const per = (k) => med('idle', k, 'bytes_per_connection');
  goal(`${settings.idleConnections} idle connections held without failure`, `${fmt(med('idle', 'ours', 'connections'))} held`, med('idle', 'ours', 'failures') + med('idle', 'ours', 'dropped') === 0);
  goal('memory per idle connection ≤ C reference', `${fmt(per('ours') / 1024, 1)} vs ${fmt(per('refTcp') / 1024, 1)} KiB`, per('ours') <= per('refTcp'));
  goal('idle process < 2 MiB resident', `${fmt(med('idle', 'ours', 'rss_idle_kib'))} KiB`, med('idle', 'ours', 'rss_idle_kib') < 2048);
  L.push('');

  L.push('## Start-up', '');
  L.push(`Time from starting the process until every port accepts a connection (median of ${settings.startupReps}).`, '');
  L.push('| echo-server (ports 5000 and 5001) | nginx (one port) |', '|---:|---:|');
  L.push(`| ${fmt(med('startup', 'ours'), 2)} ms | ${fmt(med('startup', 'nginx'), 2)} ms |`, '');
  goal('start-up no slower than nginx', `${fmt(med('startup', 'ours'), 2)} vs ${fmt(med('startup', 'nginx'), 2)} ms`, med('startup', 'ours') <= med('startup', 'nginx'));

  L.push('## Goals', '', '| goal | this run | |', '|---|---|---|', ...goals, '');
  L.push('## Setup', '');
  L.push(
    '- Everything runs in a private network namespace (only loopback), so the fixed ports 5000/5001 collide with nothing.',
    '- Servers run at `nice -n -10` (as root); the load clients run at normal priority. ' +
      (cores ? `During the HTTP loads every thread of the HTTP servers runs on core 0 and wrk and ab on core(s) ${cores.load}, which keeps CPU per request steady; the scheduler places the byte-echo loads.` : 'The scheduler places them (one core).'),
    '- nginx: one worker, `access_log off`, `keepalive_timeout 0`, `return 200` of the two echo lines for `/`; its listen backlog is its default (511), the echo program\'s is 5.',
    '- Node.js: an HTTP echo that closes each connection, and a TCP echo (`socket.pipe(socket)`).',
    '- C references (bench/ref): a sequential blocking accept/read/write/close HTTP echo with the same headers and access log, and a thread-per-connection byte echo with 1,024-byte receives (64 KiB stacks, Nagle left on).',
    '- echo-server and the C reference write their access log to a file; the benchmark checks it has a line per request.',
    '- HTTP loads: wrk with `Connection: close` and ab (HTTP/1.0). Byte echo: bench/load (`echo_load`), which checks every byte it gets back.',
    '',
  );
  return L.join('\n');
}

function plot(dir) {
  const dat = (name, rows) => fs.writeFileSync(path.join(dir, name), rows.map((r) => r.join('\t')).join('\n') + '\n');
  const q = (s) => `"${s}"`;
  dat('http.dat', httpLoads.map((l) => [q(l.name), ...httpServers.map((k) => med(l.name, k, 'rate'))]));
  dat('httpcpu.dat', httpLoads.map((l) => [q(l.name), ...httpServers.map((k) => med(l.name, k, 'cpuUs'))]));
  // Per server three columns, in ms: p50, p99, max.
  dat('httplat.dat', httpLoads.map((l) => [q(l.name), ...httpServers.flatMap((k) => ['p50', 'p99', 'max'].map((f) => med(l.name, k, f) / 1e3))]));
  const pings = tcpLoads.filter((l) => l.name.startsWith('ping'));
  dat('ping.dat', pings.map((l) => [q(l.name), ...tcpServers.map((k) => med(l.name, k, 'rate'))]));
  const streamLoad = tcpLoads[tcpLoads.length - 1].name;
  dat('stream.dat', tcpServers.map((k) => [q(servers[k].label), med(streamLoad, k, 'rate')]));
  const http = httpServers.map((k, i) => `'http.dat' using ${i + 2}${i ? '' : ':xtic(1)'} title ${q(servers[k].label)}`).join(', ');
  const httpCpu = httpServers.map((k, i) => `'httpcpu.dat' using ${i + 2}${i ? '' : ':xtic(1)'} title ${q(servers[k].label)}`).join(', ');
  const column = (i, f) => 2 + 3 * i + f;
  const p50 = httpServers.map((k, i) => `'httplat.dat' using ${column(i, 0)}${i ? '' : ':xtic(1)'} title ${q(servers[k].label)}`).join(', ');
  const p99 = httpServers.map((k, i) => `'httplat.dat' using ${column(i, 1)}:${column(i, 1)}:${column(i, 2)}${i ? '' : ':xtic(1)'} title ${q(servers[k].label)}`).join(', ');
  const ping = tcpServers.map((k, i) => `'ping.dat' using ${i + 2}${i ? '' : ':xtic(1)'} title ${q(servers[k].label)}`).join(', ');
  const script = `set terminal pngcairo size 1400,1300 font "sans,10"
set output 'benchmarks.png'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key top right
set grid ytics
set yrange [0:*]
set offsets graph 0, graph 0, graph 0.25, graph 0
set multiplot layout 3,2 title "echo-server benchmarks (medians)"
set title "HTTP echo: requests per second"
plot ${http}
set title "HTTP echo: server CPU per request (µs, lower is better)"
plot ${httpCpu}
set logscale y
set yrange [0.01:*]
set title "HTTP echo: median latency, p50 (ms, log scale, lower is better)"
plot ${p50}
set style histogram errorbars gap 1 lw 1
set title "HTTP echo: p99 latency (bar) and the longest request (line above it) (ms, log scale)"
plot ${p99}
unset logscale y
set yrange [0:*]
set style histogram clustered gap 1
set title "Byte echo ping-pong (64 bytes): round trips per second"
plot ${ping}
set title "Byte echo: ${settings.streamMiB} MiB through one connection (MB/s)"
unset key
set style data boxes
set boxwidth 0.5
set xrange [-0.6:${tcpServers.length - 0.4}]
plot 'stream.dat' using 0:2:($0 + 1):xtic(1) lc variable
unset multiplot
`;
  fs.writeFileSync(path.join(dir, 'benchmarks.gp'), script);
  const r = spawnSync('gnuplot', ['benchmarks.gp'], { cwd: dir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`gnuplot failed: ${r.stderr}`);
  for (const f of ['http.dat', 'httpcpu.dat', 'httplat.dat', 'ping.dat', 'stream.dat', 'benchmarks.gp']) fs.rmSync(path.join(dir, f));
}

async function main() {
  for (const f of Object.values(bin)) if (!fs.existsSync(f)) throw new Error(`${f} is missing: run bench/run.sh`);
  const loadAvg = os.loadavg().map((x) => x.toFixed(1)).join(' ');
  const m = machine();
  const t0 = Date.now();
  await throughput();
  await countPass();
  await memory();
  startup();
  fs.mkdirSync(outDir, { recursive: true });
  const text = report(m, loadAvg);
  fs.writeFileSync(path.join(outDir, 'benchmarks.md'), text + '\n');
  plot(outDir);
  console.log(`\n${text}\n\nwritten to ${outDir} in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
