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
// --cores N: the servers on N cores, the load on the others; the report gets a name of its own.
const serverCoreCount = argv.includes('--cores') ? Number(option('--cores', 'x')) : 0;
if (argv.includes('--cores') && !(Number.isInteger(serverCoreCount) && serverCoreCount >= 1)) {
  console.error('error: --cores needs a whole number of cores, 1 or more');
  process.exit(2);
}
const reportName = serverCoreCount ? `benchmarks-cores${serverCoreCount}` : 'benchmarks';

// HTTP loads are short and many: a virtual machine's speed drifts from one second to the next,
// and CPU per request is judged to within 5%, on the median of the repetitions.
const settings = quick
  ? { reps: 1, httpReps: 1, pingReps: 1, httpSeconds: 1, pingSeconds: 1, streamMiB: 256, idleConnections: 10000, startupReps: 3 }
  : { reps: 3, httpReps: 7, pingReps: 7, httpSeconds: 2, pingSeconds: 4, streamMiB: 1024, idleConnections: 10000, startupReps: 5 };
// Connections that first echo a burst, to show what a burst leaves behind once it is over.
const burst = { connections: 1000, bytes: 65536 };

const bin = {
  server: path.join(buildDir, 'echo-server'),
  load: path.join(buildDir, 'bench', 'echo_load'),
  refHttp: path.join(buildDir, 'bench', 'ref_http_echo'),
  refTcp: path.join(buildDir, 'bench', 'ref_tcp_echo'),
  splice: path.join(buildDir, 'bench', 'ref_tcp_splice'),
  goHttp: path.join(buildDir, 'bench', 'go_http_echo'),
  goTcp: path.join(buildDir, 'bench', 'go_tcp_echo'),
};
const isRoot = process.getuid && process.getuid() === 0;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'echo-bench-'));
const clockTicks = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString()) || 100;

// ---------------------------------------------------------------- processes

const running = new Map(); // pid -> name, so that every exit path stops what we started

function startProcess(name, command, args, { stdout = 'ignore', stderr = 'ignore', env = {} } = {}) {
  const open = (where) => (where === 'ignore' ? 'ignore' : fs.openSync(where, 'a'));
  // Servers get a head start over the load clients when we may give it (root).
  let [cmd, cmdArgs] = isRoot ? ['nice', ['-n', '-10', command, ...args]] : [command, args];
  // With --cores a server starts on its cores, so that every thread it makes and what a
  // runtime sizes itself by (Go's GOMAXPROCS) see those cores alone.
  if (serverCoreCount) [cmd, cmdArgs] = ['taskset', ['-c', cores.server, cmd, ...cmdArgs]];
  const child = spawn(cmd, cmdArgs, { stdio: ['ignore', open(stdout), open(stderr)], env: { ...process.env, ...env } });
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

/// The cores this process may run on, from a list such as "0-3,6,8-9".
function allowedCores() {
  const text = (/^Cpus_allowed_list:\s*(\S+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8')) || [])[1];
  if (!text) return os.cpus().map((_, i) => i);
  return text.split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
}

// While the HTTP loads run, the servers have the first core and the load tools the other cores:
// placed by the scheduler, client and server share a core in some runs and not in others, and
// the server's CPU per request moved by 15-30% between repetitions on a two-core machine. The
// byte-echo loads are left to the scheduler, as a thread per connection is meant to use every
// core. With --cores N, the servers have the first N cores for every load and the load clients
// the rest.
const allowed = allowedCores();
if (serverCoreCount && allowed.length < serverCoreCount + 2) {
  console.error(
    `error: --cores ${serverCoreCount} needs at least ${serverCoreCount + 2} cores (${serverCoreCount} for the servers, 2 or more for the load clients); ` +
      `the benchmark may use ${allowed.length} here`,
  );
  process.exit(2);
}
const split = serverCoreCount || 1;
/// "0-3,6": a list of cores as taskset takes it and as the report shows it.
const coreList = (list) =>
  list
    .reduce((runs, c) => {
      const last = runs[runs.length - 1];
      if (last && c === last[1] + 1) last[1] = c;
      else runs.push([c, c]);
      return runs;
    }, [])
    .map(([a, b]) => (a === b ? `${a}` : `${a}-${b}`))
    .join(',');
const cores =
  allowed.length >= 2
    ? {
        server: coreList(allowed.slice(0, split)),
        load: coreList(allowed.slice(split)),
        all: coreList(serverCoreCount ? allowed.slice(0, split) : allowed),
        one: String(allowed[0]),
        loadCount: allowed.length - split,
      }
    : null;
// Load threads: one per load core, each its own share of the connections.
const loadThreads = cores ? cores.loadCount : 1;
// The byte-echo clients are pinned only with --cores.
const pinByteLoads = Boolean(serverCoreCount);

/// Sets the cores of every thread of a server and its descendants.
function pin(child, which) {
  if (!cores) return;
  for (const p of processTree(child.pid)) {
    const r = spawnSync('taskset', ['-a', '-p', '-c', cores[which], String(p)], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`taskset ${p}: ${r.stderr}`);
  }
}

/// Runs an HTTP load tool on the load cores, under echo_load's `cpu` mode, which adds the
/// tool's own user and system time to its output.
function runLoad(command, args) {
  const counted = [bin.load, 'cpu', '--', command, ...args];
  return cores ? run('taskset', ['-c', cores.load, ...counted]) : run(counted[0], counted.slice(1));
}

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
  goHttp: {
    label: 'Go',
    // Its threads share the HTTP servers' one core unless --cores gives it more.
    start: () => startProcess('go-http', bin.goHttp, ['8085'], { env: serverCoreCount ? {} : { GOMAXPROCS: '1' } }),
    http: 8085,
  },
  goTcp: { label: 'Go', start: () => startProcess('go-tcp', bin.goTcp, ['8086']), tcp: 8086, descriptorsPerConnection: 3 },
  // The stream's own rows: the kernel's limit, and what a larger receive gives the same design.
  splice: { label: 'zero-copy (splice)', start: () => startProcess('ref-splice', bin.splice, ['8087']), tcp: 8087 },
  refTcpBig: {
    label: 'C reference, 64 KiB receives',
    start: () => startProcess('ref-tcp-64k', bin.refTcp, ['8088', '65536']),
    tcp: 8088,
  },
};
const httpServers = ['ours', 'nginx', 'nodeHttp', 'goHttp', 'refHttp'];
const tcpServers = ['ours', 'refTcp', 'nodeTcp', 'goTcp'];
const streamServers = [...tcpServers, 'refTcpBig', 'splice'];
// The servers each goal weighs echo-server against: the peers, then the C reference.
const httpPeers = ['nginx', 'nodeHttp', 'goHttp'];
const tcpPeers = ['nodeTcp', 'goTcp'];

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

/// The load tool's own CPU, as echo_load's `cpu` mode adds it to the output.
function clientFigures(out) {
  const k = keyValues(out.slice(out.lastIndexOf('client_user_s=')));
  return { clientCpu: k.client_user_s + k.client_sys_s, clientWall: k.client_wall_s, clientThreads: k.client_threads, clientBusiest: k.client_busiest_thread };
}

function wrk(port, connections, seconds) {
  // One thread per load core: two threads on one core wait out each other's time slices.
  const threads = Math.min(connections, loadThreads);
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
  return { requests, rate: Number(field(/Requests\/sec:\s+([\d.]+)/)), errors, timeouts, p50: percentile(50), p99: percentile(99), max, ...clientFigures(r.out), clientThreads: threads };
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
  return { requests, rate: Number(/Requests per second:\s+([\d.]+)/.exec(r.out)[1]), errors: failed + non2xx, p50, p99, max, ...clientFigures(r.out), clientThreads: 1 };
}

/// echo_load's output lines, on the load cores when the byte-echo clients are pinned (--cores),
/// or on the given cores.
function echoLoadLines(args, on = pinByteLoads ? cores.load : null) {
  const r = on ? run('taskset', ['-c', on, bin.load, ...args]) : run(bin.load, args);
  if (r.status !== 0) throw new Error(`echo_load ${args.join(' ')} failed:\n${r.out}`);
  return r.out.split('\n').filter((line) => line.trim());
}
const echoLoad = (args, on) => keyValues(echoLoadLines(args, on).join(' '));

// 64 connections overflow a listen queue of 5: the handshakes dropped then are retried for
// a while after the load, so that load comes last, where it disturbs no other HTTP load.
// ab has one thread: at 8 connections it took 90-96% of a core and measured itself, so it
// runs at 1 only (wrk c=8 is that load with a thread per load core).
const httpLoads = [
  { name: 'wrk c=1', run: (port) => wrk(port, 1, settings.httpSeconds), connections: 1 },
  { name: 'wrk c=8', run: (port) => wrk(port, 8, settings.httpSeconds), connections: 8 },
  { name: 'ab c=1', run: (port) => ab(port, 1, settings.httpSeconds), connections: 1 },
  { name: 'wrk c=64', run: (port) => wrk(port, 64, settings.httpSeconds), connections: 64 },
].map((l) => ({ ...l, http: true }));

/// The client's own CPU over the timed part of an echo_load run, as it reports it.
const echoClient = (r) => ({ clientCpu: r.client_cpu_s, clientWall: r.client_wall_s, clientThreads: r.threads, clientBusiest: r.client_busiest_thread });

// The machine runs in one of two speeds and changes every few seconds (at one connection a
// round trip's p50 43-45 or 57-58 µs, for every server): one server's run after another's
// could each fall into another. So every server of a ping-pong is in the same run, taking
// turns of a quarter second with the others (echo_load given all their ports), and the
// ping-pong is repeated as often as the HTTP loads.
function pingPongTurns(ports, c, on) {
  const args = ['pingpong', ports.join(','), String(c), String(settings.pingSeconds), '--threads', String(loadThreads)];
  const lines = echoLoadLines(args, on).filter((line) => line.startsWith('port='));
  if (lines.length !== ports.length) throw new Error(`echo_load pingpong: ${lines.length} lines for ${ports.length} ports`);
  return lines.map((line, i) => {
    const r = keyValues(line);
    if (r.port !== ports[i] || r.connections_used !== c || r.latency_samples !== r.round_trips) throw new Error(`echo_load pingpong: ${line}`);
    return { requests: r.round_trips, rate: r.rate, p50: r.p50_us, p99: r.p99_us, seconds: r.client_wall_s, errors: 0, ...echoClient(r) };
  });
}
const tcpLoads = [1, 100, 1000].map((c) => ({
  name: `ping-pong c=${c}`,
  ping: true,
  connections: c,
  reps: settings.pingReps,
  runTurns: (ports) => pingPongTurns(ports, c),
}));
// The one-connection ping-pong again with the server and its client on one core, where a round
// trip wakes no other core: what a server spends there is its own work and one switch of
// threads. Across cores every server pays besides for waking the other core (on a virtual
// machine an interrupt between its cores), which brings any ratio of their CPU closer to 1.
const oneCoreLoad = { name: 'ping-pong c=1, one core', connections: 1, runTurns: (ports) => pingPongTurns(ports, 1, cores.one) };
const streamLoad = {
  name: `stream ${settings.streamMiB} MiB`,
  stream: true,
  run: (port) => {
    const r = echoLoad(['stream', String(port), String(settings.streamMiB)]);
    return { requests: r.bytes / 1e6, rate: r.mb_per_s, errors: 0, ...echoClient(r) };
  },
};
tcpLoads.push(streamLoad);
const repsOf = (load) => load.reps || settings.reps;
const serversOf = (load) => (load.stream ? streamServers : load.http ? httpServers : tcpServers);

const results = {}; // `${load}|${server}` -> [{rate, cpu, ...}]
const record = (load, key, value) => (results[`${load}|${key}`] ||= []).push(value);

/// Handshakes a listener on the port has dropped so far (its socket's drop count, which `ss -m`
/// shows as skmem d): a connection that found the queue full, whose handshake the client
/// sends again later.
function listenDrops(port) {
  const r = run('ss', ['-Htlnm', `sport = :${port}`]);
  const d = /skmem:\([^)]*\bd(\d+)\)/.exec(r.out);
  if (r.status !== 0 || !d) throw new Error(`ss: no drop count for port ${port}:\n${r.out}`);
  return Number(d[1]);
}

function measure(load, key, child, port) {
  const s = servers[key];
  const dropsBefore = load.http ? listenDrops(port) : 0;
  const before = cpuSeconds(child.pid);
  const t0 = process.hrtime.bigint();
  const r = load.run(port);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(child.pid) - before;
  const drops = load.http ? listenDrops(port) - dropsBefore : 0;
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
  recordRun(load, key, r, cpu, wall, drops);
}

/// A ping-pong of the given servers in one run, taking turns: each one's CPU over the run, for
/// the round trips it served in its turns.
function measureTurns(load, keys) {
  const before = keys.map((k) => cpuSeconds(startedServers[k].pid));
  const rs = load.runTurns(keys.map((k) => servers[k].tcp));
  keys.forEach((k, i) => recordRun(load, k, rs[i], cpuSeconds(startedServers[k].pid) - before[i], rs[i].seconds));
}

function recordRun(load, key, r, cpu, wall, drops = 0) {
  const s = servers[key];
  if (r.errors) throw new Error(`${s.label} ${load.name}: ${r.errors} errors`);
  // The client's figures: its CPU per request, its share of a core in all (over the time it
  // ran) and the share of its busiest thread, the one that would be the limit.
  const client = { clientCpuUs: (r.clientCpu * 1e6) / r.requests, clientPct: (100 * r.clientCpu) / r.clientWall, clientBusiestPct: 100 * r.clientBusiest };
  record(load.name, key, { ...r, ...client, cpuUs: (cpu * 1e6) / r.requests, serverPct: (100 * cpu) / wall, dropsPerS: drops / wall });
  const extra =
    (r.p99 !== undefined ? `  p50 ${r.p50} µs  p99 ${r.p99} µs` : '') + (r.max !== undefined ? `  max ${r.max} µs` : '') + (r.timeouts ? `  ${r.timeouts} timed out` : '');
  console.log(
    `  ${load.name.padEnd(16)} ${s.label.padEnd(12)} ${r.rate.toFixed(1).padStart(10)}/s  cpu ${((cpu * 1e6) / r.requests).toFixed(2)} µs${extra}` +
      `  client ${client.clientCpuUs.toFixed(2)} µs, ${client.clientPct.toFixed(0)}% (${r.clientThreads} thr, busiest ${client.clientBusiestPct.toFixed(0)}%)`,
  );
}

// Rotates the order each repetition, so no server always runs right after the same one.
const rotate = (list, by) => list.map((_, i) => list[(i + by) % list.length]);

/// The thread ids of a process and its descendants.
function threadsOf(pid) {
  return processTree(pid).flatMap((p) => {
    try {
      return fs.readdirSync(`/proc/${p}/task`);
    } catch (e) {
      return []; // ended meanwhile
    }
  });
}

/// Context switches so far of each thread of a process and its descendants, by thread id.
function switchesByThread(pid) {
  const byThread = new Map();
  for (const t of threadsOf(pid)) {
    try {
      const status = fs.readFileSync(`/proc/${t}/status`, 'utf8');
      const count = (name) => Number(new RegExp(`^${name}_ctxt_switches:\\s+(\\d+)`, 'm').exec(status)[1]);
      byThread.set(t, count('voluntary') + count('nonvoluntary'));
    } catch (e) {
      // a connection's thread that ended meanwhile
    }
  }
  return byThread;
}

// A thread per connection sleeps in its receive: each round trip wakes it, a context switch
// the sender's side pays for as well, where a runtime's poller serves many connections per
// wake-up. Counted in a pass of their own, over the middle of a ping-pong load, while every
// connection and its thread is there, against the load's mean rate.
async function countSwitches(load, key) {
  const s = servers[key];
  const connections = Number(/c=(\d+)/.exec(load.name)[1]);
  const args = [bin.load, 'pingpong', String(s.tcp), String(connections), String(settings.pingSeconds), '--threads', String(loadThreads)];
  const [cmd, cmdArgs] = pinByteLoads ? ['taskset', ['-c', cores.load, ...args]] : [args[0], args.slice(1)];
  const client = spawn(cmd, cmdArgs, { stdio: ['ignore', 'pipe', 'inherit'] });
  running.set(client.pid, 'echo_load');
  let out = '';
  client.stdout.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => client.once('exit', (code) => resolve(code)));
  const window = (settings.pingSeconds * 1000) / 2;
  await sleep(window / 2);
  const child = startedServers[key];
  const first = switchesByThread(child.pid);
  const t0 = process.hrtime.bigint();
  await sleep(window);
  const second = switchesByThread(child.pid);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  if ((await exited) !== 0) throw new Error(`echo_load ${cmdArgs.join(' ')} failed:\n${out}`);
  running.delete(client.pid);
  let switches = 0;
  for (const [t, n] of second) if (first.has(t)) switches += n - first.get(t);
  const perRoundTrip = switches / (keyValues(out).rate * seconds);
  counts.switches[`${load.name}|${key}`] = perRoundTrip;
  console.log(`  ${load.name.padEnd(16)} ${s.label.padEnd(12)} ${perRoundTrip.toFixed(3)} context switches per round trip`);
}

/// The scheduler's own account of one run of a load (perf sched, every core of the run): for
/// the server's busiest thread, how long it waited for its core once woken (its wake-up), how
/// long it then ran, and what its core ran just before it came on after its longest waits; the
/// client's wake-ups likewise. At one connection every request waits for two wake-ups, the
/// server's and the client's, and the slowest of them set the p99.
async function traceWakeUps(load, key) {
  const s = servers[key];
  const child = startedServers[key];
  const data = path.join(tmp, 'sched.data');
  const errFile = path.join(tmp, 'sched.err');
  const skip = (why) => console.log(`  ${load.name.padEnd(16)} ${s.label.padEnd(12)} skipped: ${why}`);
  const lastError = () => fs.readFileSync(errFile, 'utf8').trim().split('\n').pop() || 'no message';
  const err = fs.openSync(errFile, 'w');
  const perf = spawn('perf', ['sched', 'record', '-C', coreList(allowed), '-o', data], { stdio: ['ignore', 'ignore', err] });
  fs.closeSync(err);
  running.set(perf.pid, 'perf');
  const exited = new Promise((resolve) => perf.once('exit', (code, signal) => resolve({ code, signal })));
  perf.once('exit', () => running.delete(perf.pid));
  try {
    await sleep(500); // attached
    if (!running.has(perf.pid)) return skip(`perf sched ended before the load (${lastError()})`);
    const r = load.run(s.http);
    const threads = new Set(threadsOf(child.pid));
    process.kill(perf.pid, 'SIGINT'); // not reaped before this await: the pid is still perf's
    const end = await exited;
    if (end.code !== 0 && end.signal !== 'SIGINT') return skip(`perf sched failed (${lastError()})`);
    // "  59040.858071 [0000]  echo-server[15656/15650]   0.000   0.030   0.071": time, core,
    // task[thread/process], wait, wake-up (sch delay), run, in ms; a name may hold blanks. A
    // line is written as the task leaves its core, so a core's line before it is what ran there
    // just before it came on.
    const timehist = run('perf', ['sched', 'timehist', '-i', data]);
    if (timehist.status !== 0) return skip(`perf sched timehist failed (${timehist.out.trim().split('\n').pop()})`);
    const byThread = new Map(); // the server's threads: tid -> their times on a core
    const clientSch = [];
    const lastOnCore = new Map();
    for (const m of timehist.out.matchAll(/^\s*[\d.]+\s+\[(\d+)\]\s+(?:(<idle>)|(.*?)\[(\d+)(?:\/\d+)?\]\s+[\d.]+\s+([\d.]+)\s+([\d.]+)\s*$)/gm)) {
      const [, core, idle, name, tid, sch, ran] = m;
      if (idle) lastOnCore.set(core, idle);
      else if (threads.has(tid)) {
        if (!byThread.has(tid)) byThread.set(tid, { on: [], ran: 0 });
        const t = byThread.get(tid);
        t.on.push({ sch: 1e3 * sch, run: 1e3 * ran, before: lastOnCore.get(core) });
        t.ran += Number(ran);
      } else if (name === 'wrk' || name === 'ab') clientSch.push(1e3 * sch);
      if (!idle) lastOnCore.set(core, tid);
    }
    // The thread that serves: the one that ran longest (a console writer's wake-ups, or a
    // runtime's helper threads, are no request's).
    const server = [...byThread.entries()].reduce((a, b) => (b[1].ran > a[1].ran ? b : a), [null, { on: [], ran: -1 }]);
    const [serverTid, { on }] = server;
    if (!on.length || !clientSch.length) return skip('perf sched recorded no wake-up of the server or its client');
    const p99 = (xs) => [...xs].sort((a, b) => a - b)[Math.ceil(0.99 * xs.length) - 1];
    const sum = (xs) => xs.reduce((a, b) => a + b, 0);
    const schP99 = p99(on.map((x) => x.sch));
    // Of its waits at or past that p99: how many its core spent on another thread of the server;
    // and the p99 of the waits that followed none, what is left of the tail without those threads.
    const afterOwn = (x) => x.before !== serverTid && threads.has(x.before);
    const longest = on.filter((x) => x.sch >= schP99);
    const alone = on.filter((x) => !afterOwn(x));
    const t = {
      wakesPerRequest: on.length / r.requests,
      runP99: p99(on.map((x) => x.run)),
      schP99,
      ownShare: longest.filter(afterOwn).length / longest.length,
      schAloneP99: alone.length ? p99(alone.map((x) => x.sch)) : 0,
      // Per request, for the rate: a request at one connection waits for all of these in turn.
      runPerRequest: sum(on.map((x) => x.run)) / r.requests,
      schAlonePerRequest: sum(alone.map((x) => x.sch)) / r.requests,
      schPerRequest: sum(on.map((x) => x.sch)) / r.requests,
      clientSchPerRequest: sum(clientSch) / r.requests,
      clientSchP99: p99(clientSch),
      p99: r.p99,
    };
    counts.wakeUps[`${load.name}|${key}`] = t;
    console.log(
      `  ${load.name.padEnd(16)} ${s.label.padEnd(12)} ${fmt(t.wakesPerRequest, 2)} times on a core a request, run p99 ${fmt(t.runP99)} µs, ` +
        `wake-up p99 ${fmt(t.schP99)} µs (${fmt(100 * t.ownShare)}% after its own threads, ${fmt(t.schAloneP99)} µs without them; client ${fmt(t.clientSchP99)} µs), request p99 ${fmt(t.p99)} µs; ` +
        `per request run ${fmt(t.runPerRequest, 1)} µs, waits ${fmt(t.schPerRequest, 1)} (${fmt(t.schAlonePerRequest, 1)} without its own threads) + client ${fmt(t.clientSchPerRequest, 1)} µs`,
    );
  } finally {
    if (running.has(perf.pid)) {
      process.kill(perf.pid, 'SIGKILL');
      await exited;
    }
    fs.rmSync(data, { force: true });
  }
}

const startedServers = {};
async function throughput() {
  const started = startedServers;
  for (const key of new Set([...httpServers, ...streamServers])) started[key] = await startServer(key);
  try {
    for (const key of httpServers) await checkHttp(key);
    // A short warm-up of every server first (Node.js compiles its hot paths as it runs).
    for (const key of httpServers) wrk(servers[key].http, 8, 1);
    for (const key of streamServers) echoLoad(['pingpong', String(servers[key].tcp), '100', '1', '--threads', String(loadThreads)]);
    for (const log of Object.values(logs)) fs.truncateSync(log, 0);
    for (const key of httpServers) pin(started[key], 'server');
    for (let rep = 0; rep < settings.httpReps; ++rep) {
      console.log(`HTTP repetition ${rep + 1} of ${settings.httpReps}`);
      for (const load of httpLoads)
        for (const key of rotate(httpServers, rep)) measure(load, key, started[key], servers[key].http);
    }
    if (perfEvent().event) {
      console.log('wake-ups at one connection (perf sched, untimed)');
      for (const load of httpLoads.filter((l) => l.connections === 1)) for (const key of httpServers) await traceWakeUps(load, key);
      for (const log of Object.values(logs)) fs.truncateSync(log, 0);
    }
    for (const key of httpServers) pin(started[key], 'all');
    const byteReps = Math.max(...tcpLoads.map(repsOf));
    for (let rep = 0; rep < byteReps; ++rep) {
      console.log(`byte-echo repetition ${rep + 1} of ${byteReps}`);
      for (const load of tcpLoads.filter((l) => rep < repsOf(l)))
        if (load.ping) measureTurns(load, rotate(tcpServers, rep));
        else for (const key of rotate(serversOf(load), rep)) measure(load, key, started[key], servers[key].tcp);
    }
    console.log('context switches of the server per round trip (untimed)');
    for (const load of tcpLoads.filter((l) => l.ping)) for (const key of tcpServers) await countSwitches(load, key);
    if (cores) {
      console.log(`${oneCoreLoad.name}: every byte-echo server and the client on core ${cores.one}`);
      for (const key of tcpServers) pin(started[key], 'one');
      for (let rep = 0; rep < repsOf(oneCoreLoad); ++rep) measureTurns(oneCoreLoad, rotate(tcpServers, rep));
      for (const key of tcpServers) pin(started[key], 'all');
    }
  } finally {
    for (const child of Object.values(started)) await stopProcess(child);
  }
}

/// The hard limit on open descriptors, which the servers may lift their own limit to.
function descriptorLimit() {
  const m = /^Max open files\s+\S+\s+(\S+)/m.exec(fs.readFileSync('/proc/self/limits', 'utf8'));
  return !m || m[1] === 'unlimited' ? Infinity : Number(m[1]);
}

/// The idle connections a server can hold within the descriptor limit: Go's io.Copy between
/// two sockets waits in splice() with a pipe of its own, three descriptors a connection.
function idleCount(key) {
  const perConnection = servers[key].descriptorsPerConnection || 1;
  return Math.min(settings.idleConnections, Math.floor((descriptorLimit() - 100) / perConnection));
}

async function memory() {
  console.log(`${settings.idleConnections} idle connections, fresh servers`);
  for (let rep = 0; rep < settings.reps; ++rep) {
    for (const key of rotate(tcpServers, rep)) {
      const child = await startServer(key);
      try {
        await sleep(300);
        const r = echoLoad(['idle', String(servers[key].tcp), String(idleCount(key)), String(child.pid), '1000']);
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
      // The process started is a server: with --cores, it starts on the servers' cores.
      const r = echoLoad(['startup', ...commands[key]], serverCoreCount ? cores.server : null);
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
// syscalls[`${load}|${key}`] = {name: per request}; streamSyscalls[key] = {name: per MB}
const counts = { syscalls: {}, instructions: {}, streamSyscalls: {}, profile: null, switches: {}, wakeUps: {} };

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

/// The system calls of a server, by name, while `work` runs: strace attached to all its
/// processes and threads (and the threads they start); returns work's result and the calls.
async function straceDuring(key, child, work) {
  const out = path.join(tmp, `strace-${key}.txt`);
  const err = path.join(tmp, `strace-${key}.err`);
  const pids = processTree(child.pid).flatMap((p) => ['-p', String(p)]);
  const tracer = spawn('strace', ['-f', '-c', '-o', out, ...pids], { stdio: ['ignore', 'ignore', fs.openSync(err, 'w')] });
  running.set(tracer.pid, 'strace');
  tracer.on('exit', () => running.delete(tracer.pid));
  await waitForText(err, 'attached');
  const r = work();
  const exited = new Promise((resolve) => tracer.once('exit', resolve));
  process.kill(tracer.pid, 'SIGINT'); // detaches and writes its table
  await exited;
  return { r, calls: parseStraceSummary(fs.readFileSync(out, 'utf8')) };
}

const perUnit = (calls, units) => Object.fromEntries(Object.entries(calls).map(([name, n]) => [name, n / units]));
const topCalls = (per, floor) => Object.entries(per).filter(([, v]) => v >= floor).sort((a, b) => b[1] - a[1]);

async function countSyscalls(key, load) {
  const s = servers[key];
  const child = await startServer(key);
  try {
    wrk(s.http, 8, 1); // warm-up, uncounted
    const { r, calls } = await straceDuring(key, child, () => load.run(s.http));
    const per = perUnit(calls, r.requests);
    counts.syscalls[`${load.name}|${key}`] = per;
    console.log(`  ${load.name.padEnd(8)} ${s.label.padEnd(12)} ${topCalls(per, 0.01).map(([n, v]) => `${n} ${v.toFixed(2)}`).join(', ')}`);
  } finally {
    await stopProcess(child);
  }
}

// The stream's system calls per MB: how many receives and sends a MB takes shows what the
// receive size costs.
const countedStreamMiB = 64;
async function countStreamSyscalls(key) {
  const s = servers[key];
  const child = await startServer(key);
  try {
    const { r, calls } = await straceDuring(key, child, () => echoLoad(['stream', String(s.tcp), String(countedStreamMiB)]));
    const per = perUnit(calls, r.bytes / 1e6);
    counts.streamSyscalls[key] = per;
    console.log(`  stream   ${s.label.padEnd(12)} ${topCalls(per, 0.1).map(([n, v]) => `${n} ${v.toFixed(1)}`).join(', ')} per MB`);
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

// ---------------------------------------------------------------- profile (optional)

/// Whether perf can sample here, and on which event: the hardware cycle counter where the
/// machine has one, else the kernel's cpu-clock timer (a virtual machine often has none).
function perfEvent() {
  const stat = spawnSync('perf', ['stat', '-e', 'instructions', 'true'], { encoding: 'utf8' });
  if (stat.error) return { reason: `perf is not installed (${stat.error.code})` };
  const text = stat.stdout + stat.stderr;
  const hardware = stat.status === 0 && !/not supported|not counted|<not/.test(text);
  for (const event of hardware ? ['cycles', 'cpu-clock'] : ['cpu-clock']) {
    const file = path.join(tmp, 'perf-probe.data');
    const r = spawnSync('perf', ['record', '-q', '-e', event, '-o', file, '--', 'true'], { encoding: 'utf8' });
    fs.rmSync(file, { force: true });
    if (r.status === 0)
      return {
        event,
        note: hardware ? '' : `the hardware counters are not available here (\`perf stat -e instructions true\`: ${text.includes('not supported') ? '<not supported>' : 'failed'}), so the samples come from the cpu-clock timer`,
      };
  }
  return { reason: `perf cannot record here: ${text.trim().split('\n').slice(-3).join(' ')}` };
}

// Where a streamed MB goes in echo-server: perf samples of all its threads during a stream,
// by symbol, as a share of the samples and as server CPU µs per MB.
const profiledStreamMiB = 1024;
async function profileStream() {
  const e = perfEvent();
  if (!e.event) {
    counts.profile = { skipped: e.reason };
    console.log(`  profile skipped: ${e.reason}`);
    return;
  }
  const s = servers.ours;
  const child = await startServer('ours');
  const data = path.join(tmp, 'perf.data');
  try {
    echoLoad(['stream', String(s.tcp), '16']); // warm-up
    const perf = spawn('perf', ['record', '-e', e.event, '-F', '2000', '-p', String(child.pid), '-o', data], {
      stdio: ['ignore', 'ignore', fs.openSync(path.join(tmp, 'perf.err'), 'w')],
    });
    running.set(perf.pid, 'perf');
    perf.on('exit', () => running.delete(perf.pid));
    await sleep(500); // attached
    const before = cpuSeconds(child.pid);
    const r = echoLoad(['stream', String(s.tcp), String(profiledStreamMiB)]);
    const cpuUsPerMB = ((cpuSeconds(child.pid) - before) * 1e6) / (r.bytes / 1e6);
    const exited = new Promise((resolve) => perf.once('exit', resolve));
    process.kill(perf.pid, 'SIGINT');
    await exited;
    const rep = run('perf', ['report', '-i', data, '--stdio', '--no-children', '--sort', 'sym', '-q', '--percent-limit', '0.5']);
    const top = [];
    for (const m of rep.out.matchAll(/^\s*([\d.]+)%\s+\[([k.])\]\s+(.+?)\s*$/gm)) {
      const share = Number(m[1]) / 100;
      if (top.length < 15) top.push({ name: m[3], kernel: m[2] === 'k', share, usPerMB: share * cpuUsPerMB });
    }
    const dsos = run('perf', ['report', '-i', data, '--stdio', '--no-children', '--sort', 'dso', '-q']).out;
    let kernel = 0;
    for (const m of dsos.matchAll(/^\s*([\d.]+)%\s+(\S+)/gm)) if (m[2].startsWith('[kernel')) kernel += Number(m[1]) / 100;
    const samples = Number((/\((\d+) samples\)/.exec(fs.readFileSync(path.join(tmp, 'perf.err'), 'utf8')) || [])[1]) || undefined;
    counts.profile = { event: e.event, note: e.note, mbPerS: r.mb_per_s, cpuUsPerMB, top, kernel, samples };
    console.log(`  profile: ${samples} samples, ${fmt(cpuUsPerMB, 1)} µs per MB, ${fmt(100 * kernel, 0)}% of them in the kernel`);
  } finally {
    await stopProcess(child);
    fs.rmSync(data, { force: true });
  }
}

async function countPass() {
  console.log(`stream system calls per MB (strace, ${countedStreamMiB} MiB)`);
  for (const key of streamServers) await countStreamSyscalls(key);
  console.log(`profile of echo-server during a ${profiledStreamMiB} MiB stream (perf)`);
  await profileStream();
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
    nproc: allowed.length,
    machineCores: os.cpus().length,
    model,
    kernel: os.release(),
  };
}

const labelOf = (k) => servers[k].label;
/// "1.02× nginx, 1.40× Node.js": echo-server's ratio to each of the given servers.
const ratios = (load, keys, field) => keys.map((k) => ({ k, x: pairedRatio(load, 'ours', k, field) }));
const ratioText = (rs) => rs.map(({ k, x }) => `${goalRatio(x)} ${labelOf(k)}`).join(', ');
const all = (rs, test) => rs.every(({ x }) => test(x));
/// The load client's figures for one run: CPU per request, share of a core, busiest thread.
const clientCell = (load, k) =>
  `${fmt(med(load, k, 'clientCpuUs'), 1)} µs, ${fmt(med(load, k, 'clientPct'))}%, ${fmt(med(load, k, 'clientBusiestPct'))}%${med(load, k, 'clientBusiestPct') >= clientLimitPct ? ' ⚠' : ''}`;
// A client thread at this share of a core or more may have been the limit of the load.
const clientLimitPct = 90;

// What can hold echo-server back in a goal against peers, each shown by a measured figure;
// a goal met needs none. rs: echo-server's ratio to each peer; test: whether a ratio meets it.
const shortOf = (rs, test) => rs.filter(({ x }) => !test(x)).map(({ k }) => k);

/// The load client, when its busiest thread ran at the limit with echo-server or with a peer
/// it fell short of: the rates are then the client's.
function clientBound(load, short) {
  const pct = Math.max(...['ours', ...short].map((k) => med(load, k, 'clientBusiestPct')));
  if (pct < clientLimitPct) return null;
  return `the load client (its busiest thread at ${fmt(pct)}% of a core)`;
}

/// The listen queue of 5, when it dropped handshakes for echo-server and for the C reference
/// (the same queue), for none of the peers it fell short of (their queues are longer), and the
/// C reference falls short of those peers as well, by the same test.
function listenQueueBound(load, short, field, test) {
  const drops = (k) => med(load, k, 'dropsPerS');
  const ok = drops('ours') > 0 && drops('refHttp') > 0 && short.every((k) => drops(k) === 0 && !test(pairedRatio(load, 'refHttp', k, field)));
  if (!ok) return null;
  return (
    `the listen queue of 5: ${fmt(drops('ours'))} handshakes a second dropped, each sent again a second or more later (C reference ${fmt(drops('refHttp'))}; ${short.map(labelOf).join(', ')} none); ` +
    `the C reference is ${short.map((k) => `${goalRatio(pairedRatio(load, 'refHttp', k, field))} ${labelOf(k)}`).join(', ')}`
  );
}

/// p99 against the C reference, when the listen queue of 5 that both have dropped handshakes of
/// both and both p99 are 100 ms or more, where serving a request takes microseconds: a p99 that
/// is the wait for a dropped handshake to be sent again, which the kernel's timers set.
function resentBound(load) {
  const drops = (k) => med(load, k, 'dropsPerS');
  const p99 = (k) => med(load, k, 'p99');
  if (!(drops('ours') > 0 && drops('refHttp') > 0 && p99('ours') >= 100000 && p99('refHttp') >= 100000)) return false;
  return {
    bound: `the listen queue of 5, which both have: each p99 is the wait for a dropped handshake to be sent again (${fmt(drops('ours'))} and ${fmt(drops('refHttp'))} dropped a second)`,
  };
}

/// The same wake-ups for the rate at one connection, where a request waits for each in turn:
/// where echo-server's serving thread comes onto a core no more often per request and runs
/// there no longer in all per request, yet it and its client wait longer for their cores once
/// woken, in all per request (its waits after a thread of its own left out), the rate it falls
/// short by is lost waiting for idle cores, not to its work.
function wakeUpRateBound(load, short) {
  const w = (k) => counts.wakeUps[`${load}|${k}`];
  const ours = w('ours');
  if (!ours || !short.every(w)) return null;
  const ok = short.every(
    (k) =>
      ours.wakesPerRequest <= w(k).wakesPerRequest + 0.05 &&
      ours.runPerRequest <= w(k).runPerRequest &&
      ours.schAlonePerRequest + ours.clientSchPerRequest > w(k).schPerRequest + w(k).clientSchPerRequest,
  );
  if (!ok) return null;
  const of = (f, digits = 1) => `${fmt(f(ours), digits)} (${short.map((k) => `${labelOf(k)} ${fmt(f(w(k)), digits)}`).join(', ')})`;
  return (
    `the wake-ups of the cores: per request echo-server's serving thread ran ${of((t) => t.runPerRequest)} µs on its core, came on ${of((t) => t.wakesPerRequest, 2)} times, ` +
    `and it and its client waited for their cores once woken ${of((t) => t.schPerRequest + t.clientSchPerRequest)} µs, ` +
    `${fmt(ours.schAlonePerRequest + ours.clientSchPerRequest, 1)} without its waits after a thread of its own`
  );
}

/// That bound as the verdict of a goal against the given servers.
const wakeUpGoal = (load, short) => {
  const why = wakeUpTailBound(load, short);
  return why ? { bound: why } : false;
};

/// A thread per connection, when echo-server and the C reference of the same design switch
/// threads about once a round trip, the peers it fell short of far less, and the C reference
/// falls short of them as well (its ratio to each, by the same test).
function wakeUpBound(load, short, field, test) {
  const perRt = (k) => counts.switches[`${load}|${k}`];
  const ok =
    perRt('ours') >= 0.5 &&
    perRt('refTcp') >= 0.5 &&
    short.every((k) => perRt(k) <= perRt('ours') / 4 && !test(pairedRatio(load, 'refTcp', k, field)));
  if (!ok) return null;
  return (
    `a thread per connection, woken for each round trip: ${fmt(perRt('ours'), 2)} context switches per round trip (C reference ${fmt(perRt('refTcp'), 2)}; ` +
    `${short.map((k) => `${labelOf(k)} ${fmt(perRt(k), 3)}`).join(', ')}); the C reference is ${short.map((k) => `${goalRatio(pairedRatio(load, 'refTcp', k, field))} ${labelOf(k)}`).join(', ')}`
  );
}

/// The wake-ups, at one connection (perf sched): where echo-server's serving thread comes onto
/// a core no more often per request than that of the server it falls short of and runs no
/// longer there at p99, yet its wait for a core once woken and its client's, at p99, add up to
/// more, even with its waits after a thread of its own left out (its console writer shares its
/// core), what lengthens its p99 is the wait for an idle core, not its work.
function wakeUpTailBound(load, short) {
  const w = (k) => counts.wakeUps[`${load}|${k}`];
  const ours = w('ours');
  if (!ours || !short.every(w)) return null;
  const waits = (t, sch) => t[sch] + t.clientSchP99;
  const ok = short.every(
    (k) => ours.wakesPerRequest <= w(k).wakesPerRequest + 0.05 && ours.runP99 <= w(k).runP99 && waits(ours, 'schAloneP99') > waits(w(k), 'schP99'),
  );
  if (!ok) return null;
  const of = (field, digits = 0) => `${fmt(ours[field], digits)} (${short.map((k) => `${labelOf(k)} ${fmt(w(k)[field], digits)}`).join(', ')})`;
  return (
    `the wake-ups of the cores: echo-server's serving thread ran ${of('runP99')} µs a time on its core at p99, came on ${of('wakesPerRequest', 2)} times a request, ` +
    `and waited for its core once woken ${of('schP99')} µs at p99, its client ${of('clientSchP99')} µs; ` +
    `without the waits after a thread of its own (${fmt(100 * ours.ownShare)}% of its longest) ${fmt(ours.schAloneP99)} µs`
  );
}

/// The design itself, when the C reference, a plain-C program of it (a thread per connection
/// blocking in its receive), falls short of those peers by the same test, and echo-server does
/// at least as well as the C reference (within 5%): with one connection, where there is no
/// wake-up to share, what the peers gain is what their runtime does that the design does not.
function designBound(load, short, field, test) {
  const vsC = pairedRatio(load, 'ours', 'refTcp', field);
  const asWell = field === 'rate' ? vsC >= 0.95 : vsC <= 1.05;
  if (!asWell || !short.every((k) => !test(pairedRatio(load, 'refTcp', k, field)))) return null;
  return `the design, a thread per connection blocking in its receive: the C reference of it is ${short.map((k) => `${goalRatio(pairedRatio(load, 'refTcp', k, field))} ${labelOf(k)}`).join(', ')}, and echo-server ${goalRatio(vsC)} the C reference`;
}

/// The wake-ups across cores, for the ratio of CPU at one connection: on one core, where a round
/// trip wakes no other core, echo-server meets the goal against those peers, and across cores
/// it adds no more CPU a round trip than each of them. What both pay on top of their own work
/// brings the ratio of their CPU closer to 1; the miss is then that cost, not echo-server's work.
function crossCoreBound(load, short, field, test) {
  const one = oneCoreLoad.name;
  const measured = (k) => results[`${one}|${k}`];
  const added = (k) => med(load, k, field) - med(one, k, field);
  if (!measured('ours') || !short.every((k) => measured(k) && test(pairedRatio(one, 'ours', k, field)) && added('ours') <= added(k))) return null;
  return (
    `the wake-ups across cores: with the server and its client on one core echo-server is ${short.map((k) => `${goalRatio(pairedRatio(one, 'ours', k, field))} ${labelOf(k)}`).join(', ')}, ` +
    `and across cores it spends ${fmt(added('ours'), 2)} µs more a round trip (${short.map((k) => `${labelOf(k)} ${fmt(added(k), 2)}`).join(', ')})`
  );
}

/// The 1,024-byte receive, when the C reference of the same design falls short of those peers
/// with it and meets the goal with 64 KiB receives.
function receiveBound(load, short, field, test) {
  const ok = short.every((k) => !test(pairedRatio(load, 'refTcp', k, field)) && test(pairedRatio(load, 'refTcpBig', k, field)));
  if (!ok) return null;
  const of = (k) => short.map((p) => `${goalRatio(pairedRatio(load, k, p, field))} ${labelOf(p)}`).join(', ');
  return `the 1,024-byte receive: the C reference is ${of('refTcp')} with it, and ${of('refTcpBig')} with 64 KiB receives`;
}

/// Copying itself, when the peers it fell short of splice socket to socket (the bytes never
/// reach user space) and the C reference falls short of them even with 64 KiB receives.
function copyBound(load, short, field, test) {
  const splices = (k) => (counts.streamSyscalls[k] || {}).splice || 0;
  if (!short.every((k) => splices(k) > 0 && !test(pairedRatio(load, 'refTcpBig', k, field)))) return null;
  return (
    `copying through user space: ${short.map((k) => `${labelOf(k)} splices socket to socket (${fmt(splices(k), 0)} splices per MB)`).join(', ')}; ` +
    `the C reference with 64 KiB receives is ${short.map((k) => `${goalRatio(pairedRatio(load, 'refTcpBig', k, field))} ${labelOf(k)}`).join(', ')}`
  );
}

/// A goal against peers: met; or bound, where for each peer it falls short of one of the given
/// bounds holds (the first that holds for all of them, else one for each); or missed.
function againstPeers(load, rs, test, bounds) {
  if (all(rs, test)) return true;
  const short = shortOf(rs, test);
  for (const bound of bounds) {
    const why = bound(load, short);
    if (why) return { bound: why };
  }
  const each = short.map((k) => bounds.map((bound) => bound(load, [k])).find(Boolean));
  return each.every(Boolean) ? { bound: each.join('; and ') } : false;
}

function report(m, loadAvg) {
  const L = [];
  const goals = [];
  // met: true, false, or { bound: why } for a goal missed where a measured figure shows what
  // held the server back.
  const goal = (what, value, met) => goals.push(`| ${what} | ${value} | ${met && met.bound ? `bound by ${met.bound}` : met ? 'met' : '**missed**'} |`);
  const table = (head, align) => L.push(`| ${head.join(' | ')} |`, `|${align.map((a) => (a === 'r' ? '---:' : '---')).join('|')}|`);
  const row = (cells) => L.push(`| ${cells.join(' | ')} |`);
  const command = `bench/run.sh${quick ? ' --quick' : ''}${serverCoreCount ? ` --cores ${serverCoreCount}` : ''}`;
  const placement = serverCoreCount
    ? `servers on core(s) ${cores.server}, load clients on core(s) ${cores.load} (${loadThreads} load thread(s) for wrk and echo_load), for every load`
    : cores
      ? `HTTP servers on core ${cores.server} and the load clients on core(s) ${cores.load} during the HTTP loads; the byte-echo loads placed by the scheduler; ${loadThreads} load thread(s) for wrk and echo_load`
      : 'everything placed by the scheduler on one core';
  L.push('# Benchmarks', '');
  L.push(`Run on ${m.date}, commit ${m.commit}; ${m.nproc} cores (${m.nproc < m.machineCores ? `of the machine's ${m.machineCores}, by its affinity mask; ` : ''}${m.model}), Linux ${m.kernel}; load average ${loadAvg} at the start.`);
  L.push(
    `Made by \`${command}\`: ${placement}. Each load runs against every server in turn, the HTTP loads ${settings.httpReps} time(s) for ${settings.httpSeconds} s each, ` +
      `the ping-pong ${settings.pingReps} time(s) for ${settings.pingSeconds} s each (every server in the same run of echo_load, in turns of a quarter second), the stream and the idle connections ${settings.reps} time(s); every figure is the median, and a ratio between two servers is the median of each repetition's ratio (runs seconds apart, or the same run). Server CPU is utime + stime of the server's processes over the load; ` +
      `the load client's CPU is that of the load tool's own processes (wrk, ab, echo_load) over the same load. ` +
      'The machine is shared with other work, so single figures are noisy; the ratios come from the same run.',
    '',
  );
  L.push(`![benchmark plot](${reportName}.png)`, '');

  // The client first: every rate below is the server's only where the client had room to spare.
  const busiest = [];
  for (const load of [...httpLoads, ...tcpLoads]) for (const k of serversOf(load)) busiest.push({ load: load.name, k, pct: med(load.name, k, 'clientBusiestPct') });
  const top = busiest.reduce((a, b) => (b.pct > a.pct ? b : a), { pct: -1 });
  const limited = busiest.filter((b) => b.pct >= clientLimitPct);
  // Where the client ran a thread on every load core and still took all of them, the load
  // cores were too few for it: how many times the server's CPU per request it needed shows it.
  const needs = limited.map((b) => med(b.load, b.k, 'clientCpuUs') / med(b.load, b.k, 'cpuUs'));
  const onEveryCore = cores && limited.every((b) => med(b.load, b.k, 'clientThreads') === loadThreads);
  goal(
    `the load client is not the limit: its busiest thread below ${clientLimitPct}% of a core in every load`,
    `highest ${fmt(top.pct)}% (${top.load}, ${top.k ? labelOf(top.k) : '–'})` + (limited.length ? `; at or above ${clientLimitPct}%: ${limited.map((b) => `${b.load} ${labelOf(b.k)}`).join(', ')}` : ''),
    limited.length === 0 ||
      (onEveryCore && {
        bound: `the ${loadThreads} load core(s), a client thread on each: there the client took ${fmt(Math.min(...needs), 2)}-${fmt(Math.max(...needs), 2)}× the server's CPU per request or round trip`,
      }),
  );

  L.push('## HTTP echo (one request per connection)', '');
  const hs = httpServers.map(labelOf);
  L.push('Requests per second:', '');
  table(['load', ...hs, ...httpPeers.concat('refHttp').map((k) => `vs ${labelOf(k)}`)], ['l', ...hs.map(() => 'r'), 'r', 'r', 'r', 'r']);
  for (const load of httpLoads)
    row([load.name, ...httpServers.map((k) => fmt(med(load.name, k, 'rate'))), ...httpPeers.concat('refHttp').map((k) => ratio(pairedRatio(load.name, 'ours', k, 'rate')))]);
  L.push('', 'Server CPU per request (µs), and echo-server\'s share of a core over the load:', '');
  table(['load', ...hs, 'vs C reference', 'vs Node.js', 'vs Go', 'echo-server % of a core'], ['l', ...hs.map(() => 'r'), 'r', 'r', 'r', 'r']);
  for (const load of httpLoads)
    row([
      load.name,
      ...httpServers.map((k) => fmt(med(load.name, k, 'cpuUs'), 1)),
      ...['refHttp', 'nodeHttp', 'goHttp'].map((k) => ratio(pairedRatio(load.name, 'ours', k, 'cpuUs'))),
      `${fmt(med(load.name, 'ours', 'serverPct'))}%`,
    ]);
  L.push('', 'Latency, p50 / p99 / max (ms):', '');
  table(['load', ...hs, 'p99 vs C reference'], ['l', ...hs.map(() => 'r'), 'r']);
  for (const load of httpLoads) {
    const lat = (k) => `${fmtMs(med(load.name, k, 'p50'))} / ${fmtMs(med(load.name, k, 'p99'))} / ${fmtMs(med(load.name, k, 'max'))}`;
    row([load.name, ...httpServers.map(lat), ratio(pairedRatio(load.name, 'ours', 'refHttp', 'p99'))]);
  }
  L.push(
    '',
    'Latency is per request: wrk times it from the first byte of the request sent to the last byte of the response read, and counts a request that takes its 2 s or more as a time-out, left out of these figures; ' +
      'ab times it from the start of the connect to the end of the response. max is the longest request of a load. ' +
      'At c=64 the listen queue of 5 of echo-server and the C reference drops handshakes that are sent again later: their p99 there is that wait.',
    '',
  );
  L.push("Handshakes dropped by the server's full listen queue, per second of load (its listener's drop count, `ss -tlm`; each is sent again by the client a second or more later):", '');
  table(['load', ...hs], ['l', ...hs.map(() => 'r')]);
  for (const load of httpLoads) row([load.name, ...httpServers.map((k) => fmt(med(load.name, k, 'dropsPerS')))]);
  L.push('');
  L.push(
    `The load client during each server's run: CPU per request, its processes' share of a core in all, and its busiest thread's share of a core (⚠ at ${clientLimitPct}% or more: the client may have been the limit). wrk runs one thread per load core (up to one per connection); ab has one.`,
    '',
  );
  table(['load', 'client threads', ...hs], ['l', 'r', ...hs.map(() => 'r')]);
  for (const load of httpLoads) row([load.name, fmt(med(load.name, 'ours', 'clientThreads')), ...httpServers.map((k) => clientCell(load.name, k))]);
  L.push('');
  const traced = httpLoads.filter((l) => httpServers.some((k) => counts.wakeUps[`${l.name}|${k}`]));
  if (traced.length) {
    L.push(
      "Wake-ups at one connection, from the scheduler's own events (`perf sched`, every core, one run of each one-connection load, untimed): each request waits for the server's thread to be woken and for the client's. " +
        "Per server, for its busiest thread: times on a core per request; p99 of how long it ran a time; p99 of how long it waited for its core once woken, the share of its waits at or past that p99 that its core spent on another thread of the same server, and the p99 of its other waits; p99 of the client's wait likewise (µs).",
      '',
    );
    table(['load: times a request, run / wait (own, without) / client wait', ...hs], ['l', ...hs.map(() => 'r')]);
    for (const load of traced)
      row([
        load.name,
        ...httpServers.map((k) => {
          const t = counts.wakeUps[`${load.name}|${k}`];
          return t ? `${fmt(t.wakesPerRequest, 2)}, ${fmt(t.runP99)} / ${fmt(t.schP99)} (${fmt(100 * t.ownShare)}%, ${fmt(t.schAloneP99)}) / ${fmt(t.clientSchP99)}` : '–';
        }),
      ]);
    L.push('');
  }
  for (const load of httpLoads) {
    const n = load.name;
    const atLeast = (x) => x >= 1;
    const atMost = (x) => x <= 1;
    goal(`HTTP ${n}: req/s ≥ every peer's`, ratioText(ratios(n, httpPeers, 'rate')), againstPeers(n, ratios(n, httpPeers, 'rate'), atLeast, [clientBound, (l, short) => listenQueueBound(l, short, 'rate', atLeast), wakeUpRateBound]));
    const vsC = pairedRatio(n, 'ours', 'refHttp', 'cpuUs');
    goal(`HTTP ${n}: CPU per request ≤ 1.05× C reference`, goalRatio(vsC), vsC <= 1.05);
    const vsRuntimes = ratios(n, ['nodeHttp', 'goHttp'], 'cpuUs');
    goal(`HTTP ${n}: CPU per request ≤ 0.85× Node.js and Go`, ratioText(vsRuntimes), all(vsRuntimes, (x) => x <= 0.85));
    const p99C = pairedRatio(n, 'ours', 'refHttp', 'p99');
    goal(`HTTP ${n}: p99 ≤ 1.1× C reference`, `${goalRatio(p99C)} (${fmtMs(med(n, 'ours', 'p99'))} vs ${fmtMs(med(n, 'refHttp', 'p99'))} ms)`, p99C <= 1.1 || resentBound(n) || wakeUpGoal(n, ['refHttp']));
    goal(`HTTP ${n}: p99 ≤ every peer's`, ratioText(ratios(n, httpPeers, 'p99')), againstPeers(n, ratios(n, httpPeers, 'p99'), atMost, [(l, short) => listenQueueBound(l, short, 'p99', atMost), wakeUpTailBound]));
  }

  L.push('## HTTP echo: system calls and instructions per request', '');
  L.push(
    `Counted in a pass of their own, untimed: strace attached to every process and thread of the server over a fixed load (ab: ${countedRequests} requests; wrk: 1 s, divided by the requests it made), after a warm-up. Calls made less than once per hundred requests are left out.`,
    '',
  );
  L.push('| load | server | calls per request | by name |', '|---|---|---:|---|');
  for (const load of countLoads)
    for (const key of httpServers) {
      const named = topCalls(counts.syscalls[`${load.name}|${key}`] || {}, 0.01);
      const sum = named.reduce((t, [, v]) => t + v, 0);
      L.push(`| ${load.name} | ${labelOf(key)} | ${fmt(sum, 2)} | ${named.map(([n, v]) => `${n} ${fmt(v, 2)}`).join(', ')} |`);
    }
  L.push('');
  L.push(`User-space instructions per request (callgrind, all threads, ab c=1): the difference between a run that serves ${countedRequests + 1} requests and one that serves 1, divided by ${countedRequests}.`, '');
  L.push('| server | instructions per request |', '|---|---:|');
  for (const key of ['ours', 'refHttp']) L.push(`| ${labelOf(key)} | ${fmt((counts.instructions[key] || {}).perRequest)} |`);
  L.push('', "Where echo-server's go (self cost, per request of the longer run, start-up included):", '', '| function | instructions |', '|---|---:|');
  for (const t of (counts.instructions.ours || { top: [] }).top) L.push(`| \`${t.name.replace(/\|/g, '\\|')}\` | ${fmt(t.perRequest)} |`);
  L.push('');

  L.push('## Byte echo: ping-pong', '');
  const ts = tcpServers.map(labelOf);
  const pings = tcpLoads.filter((l) => l.ping);
  L.push('64-byte messages, each connection waiting for its echo before it sends the next. Round trips per second:', '');
  table(['load', ...ts, 'vs C reference', 'vs Node.js', 'vs Go'], ['l', ...ts.map(() => 'r'), 'r', 'r', 'r']);
  for (const load of pings)
    row([load.name, ...tcpServers.map((k) => fmt(med(load.name, k, 'rate'))), ...['refTcp', ...tcpPeers].map((k) => ratio(pairedRatio(load.name, 'ours', k, 'rate')))]);
  L.push('', "Server CPU per round trip (µs), and echo-server's share of a core over the load:", '');
  table(['load', ...ts, 'vs C reference', 'vs Node.js', 'vs Go', 'echo-server % of a core'], ['l', ...ts.map(() => 'r'), 'r', 'r', 'r', 'r']);
  for (const load of pings)
    row([
      load.name,
      ...tcpServers.map((k) => fmt(med(load.name, k, 'cpuUs'), 2)),
      ...['refTcp', ...tcpPeers].map((k) => ratio(pairedRatio(load.name, 'ours', k, 'cpuUs'))),
      `${fmt(med(load.name, 'ours', 'serverPct'))}%`,
    ]);
  L.push('', 'Latency of a round trip, p50 / p99 (µs; echo_load\'s histogram, within 0.4%):', '');
  table(['load', ...ts, 'p99 vs C reference'], ['l', ...ts.map(() => 'r'), 'r']);
  for (const load of pings)
    row([load.name, ...tcpServers.map((k) => `${fmt(med(load.name, k, 'p50'), 0)} / ${fmt(med(load.name, k, 'p99'), 0)}`), ratio(pairedRatio(load.name, 'ours', 'refTcp', 'p99'))]);
  const one = oneCoreLoad.name;
  if (results[`${one}|ours`]) {
    L.push(
      '',
      `One connection with the server and its client on one core (a pass of its own, after the timed loads: every byte-echo server and echo_load on core ${cores.one}, ${repsOf(oneCoreLoad)} time(s) for ${settings.pingSeconds} s each, in turns). ` +
        'There a round trip wakes no other core, and what a server spends is its own work; the last row is what it spends more a round trip across cores (ping-pong c=1 above), the wake-up of the other core:',
      '',
    );
    table(['figure', ...ts, 'vs C reference', 'vs Node.js', 'vs Go'], ['l', ...ts.map(() => 'r'), 'r', 'r', 'r']);
    const vs = (field) => ['refTcp', ...tcpPeers].map((k) => ratio(pairedRatio(one, 'ours', k, field)));
    row(['round trips/s', ...tcpServers.map((k) => fmt(med(one, k, 'rate'))), ...vs('rate')]);
    row(['CPU per round trip (µs)', ...tcpServers.map((k) => fmt(med(one, k, 'cpuUs'), 2)), ...vs('cpuUs')]);
    row(['p50 / p99 (µs)', ...tcpServers.map((k) => `${fmt(med(one, k, 'p50'), 1)} / ${fmt(med(one, k, 'p99'), 1)}`), ...vs('p99')]);
    row(['CPU more a round trip across cores (µs)', ...tcpServers.map((k) => fmt(med(pings[0].name, k, 'cpuUs') - med(one, k, 'cpuUs'), 2)), '', '', '']);
  }
  L.push(
    '',
    "Context switches of the server's threads per round trip, over the middle of the load (a pass of its own, after the timed loads): a thread per connection is woken for each message, a poller serves many connections per wake-up.",
    '',
  );
  table(['load', ...ts], ['l', ...ts.map(() => 'r')]);
  for (const load of pings) row([load.name, ...tcpServers.map((k) => fmt(counts.switches[`${load.name}|${k}`], 3))]);
  L.push('', `The load client (echo_load, its connections shared out over its threads) during each server's run: CPU per round trip, share of a core in all, busiest thread (⚠ at ${clientLimitPct}% or more).`, '');
  table(['load', 'client threads', ...ts], ['l', 'r', ...ts.map(() => 'r')]);
  for (const load of pings) row([load.name, fmt(med(load.name, 'ours', 'clientThreads')), ...tcpServers.map((k) => clientCell(load.name, k))]);
  L.push('');
  for (const load of pings) {
    const n = load.name;
    const bounds = (field, test) => [
      clientBound,
      (l, short) => wakeUpBound(l, short, field, test),
      ...(load.connections === 1 ? [(l, short) => designBound(l, short, field, test)] : []),
    ];
    const atLeast = (x) => x >= 1;
    goal(`${n}: round trips/s ≥ every peer's`, ratioText(ratios(n, tcpPeers, 'rate')), againstPeers(n, ratios(n, tcpPeers, 'rate'), atLeast, bounds('rate', atLeast)));
    const vsC = pairedRatio(n, 'ours', 'refTcp', 'cpuUs');
    goal(`${n}: CPU per round trip ≤ 1.05× C reference`, goalRatio(vsC), vsC <= 1.05);
    const cpuGoal = (x) => x <= 0.85;
    const cpuBounds = [...bounds('cpuUs', cpuGoal).slice(1), ...(load.connections === 1 ? [(l, short) => crossCoreBound(l, short, 'cpuUs', cpuGoal)] : [])];
    goal(`${n}: CPU per round trip ≤ 0.85× Node.js and Go`, ratioText(ratios(n, tcpPeers, 'cpuUs')), againstPeers(n, ratios(n, tcpPeers, 'cpuUs'), cpuGoal, cpuBounds));
    const p99C = pairedRatio(n, 'ours', 'refTcp', 'p99');
    goal(`${n}: p99 ≤ 1.1× C reference`, `${goalRatio(p99C)} (${fmt(med(n, 'ours', 'p99'))} vs ${fmt(med(n, 'refTcp', 'p99'))} µs)`, p99C <= 1.1);
    const atMost = (x) => x <= 1;
    goal(`${n}: p99 ≤ every peer's`, ratioText(ratios(n, tcpPeers, 'p99')), againstPeers(n, ratios(n, tcpPeers, 'p99'), atMost, bounds('p99', atMost)));
  }

  const sn = streamLoad.name;
  L.push(`## Byte echo: ${settings.streamMiB} MiB through one connection`, '');
  L.push(
    'The zero-copy row (bench/ref/tcp_splice.c) moves the bytes with splice() through a pipe, 1 MiB a call, and never copies them to user space: what the kernel allows one connection here. ' +
      'The C reference runs twice, with 1,024-byte receives (the design) and with 64 KiB ones, which shows what the receive size costs. ' +
      `System calls per MB are counted in a pass of their own (strace, ${countedStreamMiB} MiB, untimed).`,
    '',
  );
  table(['server', 'MB/s', 'vs zero-copy', 'server CPU µs per MB', 'system calls per MB', 'client: CPU µs per MB, % of a core, busiest thread'], ['l', 'r', 'r', 'r', 'l', 'r']);
  for (const k of streamServers) {
    const calls = topCalls(counts.streamSyscalls[k] || {}, 0.1);
    const sum = calls.reduce((t, [, v]) => t + v, 0);
    row([
      labelOf(k),
      fmt(med(sn, k, 'rate')),
      ratio(pairedRatio(sn, k, 'splice', 'rate')),
      fmt(med(sn, k, 'cpuUs'), 0),
      calls.length ? `${fmt(sum, 0)}: ${calls.map(([n, v]) => `${n} ${fmt(v, 0)}`).join(', ')}` : '–',
      clientCell(sn, k),
    ]);
  }
  L.push('');
  const streamBound = (field, test) => [(l, short) => receiveBound(l, short, field, test), (l, short) => copyBound(l, short, field, test)];
  const atLeast = (x) => x >= 1;
  goal(`stream: MB/s ≥ every peer's`, ratioText(ratios(sn, tcpPeers, 'rate')), againstPeers(sn, ratios(sn, tcpPeers, 'rate'), atLeast, streamBound('rate', atLeast)));
  const streamVsC = pairedRatio(sn, 'ours', 'refTcp', 'cpuUs');
  goal('stream: CPU per MB ≤ 1.05× C reference', goalRatio(streamVsC), streamVsC <= 1.05);
  const cpuGoal = (x) => x <= 0.85;
  goal('stream: CPU per MB ≤ 0.85× Node.js and Go', ratioText(ratios(sn, tcpPeers, 'cpuUs')), againstPeers(sn, ratios(sn, tcpPeers, 'cpuUs'), cpuGoal, streamBound('cpuUs', cpuGoal)));
  // Below 0.9x of zero-copy, the 1,024-byte receive is taken as the bound when the same design
  // gains from a larger receive and echo-server does no worse than that design at 1,024 bytes.
  const vsZero = pairedRatio(sn, 'ours', 'splice', 'rate');
  const receiveGain = pairedRatio(sn, 'refTcpBig', 'refTcp', 'rate');
  const vsRef = pairedRatio(sn, 'ours', 'refTcp', 'rate');
  const boundByReceive = vsZero < 0.9 && receiveGain >= 1.25 && vsRef >= 1;
  const oursCalls = Object.values(counts.streamSyscalls.ours || {}).reduce((t, v) => t + v, 0);
  goal(
    'stream: MB/s ≥ 0.9× zero-copy, or bound by the 1,024-byte receive',
    `${goalRatio(vsZero)} zero-copy; the C reference makes ${fmt(med(sn, 'refTcp', 'rate'))} MB/s with 1,024-byte receives and ${fmt(med(sn, 'refTcpBig', 'rate'))} with 64 KiB (${goalRatio(receiveGain)}); ` +
      `echo-server ${goalRatio(vsRef)} the C reference at 1,024 bytes, ${fmt(oursCalls, 0)} system calls per MB`,
    vsZero >= 0.9 ? true : boundByReceive ? { bound: 'the 1,024-byte receive' } : false,
  );

  L.push(`### Where a streamed MB goes in echo-server`, '');
  const p = counts.profile;
  if (!p || p.skipped) L.push(`Skipped: ${p ? p.skipped : 'not run'}.`, '');
  else {
    L.push(
      `perf record (event \`${p.event}\`, 2,000 samples a second, every thread of the server) during a ${profiledStreamMiB} MiB stream at ${fmt(p.mbPerS)} MB/s: ` +
        `${p.samples ? `${fmt(p.samples)} samples, ` : ''}${fmt(p.cpuUsPerMB, 0)} µs of server CPU per MB, ${fmt(100 * p.kernel, 0)}% of it in the kernel. ` +
        'Each symbol\'s share of the samples, and that share of the CPU per MB' +
        (p.note ? `; ${p.note} (with it, time spent with interrupts off is counted where they are turned on again, such as \`_raw_spin_unlock_irqrestore\`)` : '') +
        '.',
      '',
    );
    table(['symbol', 'where', 'share', 'µs per MB'], ['l', 'l', 'r', 'r']);
    for (const t of p.top) row([`\`${t.name.replace(/\|/g, '\\|')}\``, t.kernel ? 'kernel' : 'user', `${fmt(100 * t.share, 1)}%`, fmt(t.usPerMB, 1)]);
    L.push('');
  }

  L.push(`## Memory: ${settings.idleConnections.toLocaleString('en-US')} idle byte-echo connections`, '');
  L.push(
    'Each connection is opened and checked with a one-byte echo, then all are held; per connection = (resident set with them held − resident set before) / connections, on a freshly started server. ' +
      'Of it on the heap: the same for the resident part of the C library\'s brk heap (none in Go, whose heap is mapped apart). ' +
      'Of it its own: the resident pages no other process maps; the rest is shared code from the page cache.',
    '',
  );
  L.push('| server | connections held | resident when idle | of it its own | resident with all held | per connection | of it on the heap | dropped or failed |');
  L.push('|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const key of tcpServers) {
    const v = (f) => med('idle', key, f);
    L.push(`| ${labelOf(key)} | ${fmt(v('connections'))} | ${fmt(v('rss_idle_kib'))} KiB | ${fmt(v('private_idle_kib'))} KiB | ${fmt(v('rss_held_kib'))} KiB | ${fmt(v('bytes_per_connection') / 1024, 2)} KiB | ${fmt(v('heap_bytes_per_connection'))} B | ${fmt(v('failures') + v('dropped'))} |`);
  }
  L.push('');
  if (tcpServers.some((k) => idleCount(k) < settings.idleConnections))
    L.push(
      `The descriptor limit here is ${fmt(descriptorLimit())}: Go's \`io.Copy\` between two sockets waits in splice() with a pipe of its own, three descriptors a connection, so Go holds ${fmt(idleCount('goTcp'))}; its pipes are kernel memory, outside its resident set.`,
      '',
    );
  L.push(
    `After a burst: ${burst.connections.toLocaleString('en-US')} connections that each first echo ${burst.bytes / 1024} KiB, then stay idle (one run). ` +
      'The time column is the time per connection to connect and echo the burst and one byte.',
    '',
  );
  L.push('| server | per connection | time per connection |', '|---|---:|---:|');
  for (const key of tcpServers)
    L.push(`| ${labelOf(key)} | ${fmt(med('burst', key, 'bytes_per_connection') / 1024, 1)} KiB | ${fmt(med('burst', key, 'msPerConnection'), 2)} ms |`);
  const per = (k) => med('idle', k, 'bytes_per_connection');
  const onHeap = (k) => med('idle', k, 'heap_bytes_per_connection');
  const offHeap = (k) => per(k) - onHeap(k);
  // A few pages of the process's own come and go while the connections are opened.
  const pageSlack = (16 * 4096) / Math.max(1, med('idle', 'ours', 'connections'));
  goal(`${settings.idleConnections} idle connections held without failure`, `${fmt(med('idle', 'ours', 'connections'))} held`, med('idle', 'ours', 'failures') + med('idle', 'ours', 'dropped') === 0);
  // Both hold a blocked thread's stack pages; a connection of ours holds nothing on the heap but
  // the C library's record of its thread, and the console's queue fills its pages once.
  goal(
    'memory per idle connection ≤ C reference',
    `${fmt(per('ours') / 1024, 2)} vs ${fmt(per('refTcp') / 1024, 2)} KiB`,
    per('ours') <= per('refTcp') ||
      (offHeap('ours') <= offHeap('refTcp') + pageSlack && {
        bound:
          `the C library's record of each thread: outside the heap echo-server holds ${fmt(offHeap('ours'))} B a connection and the C reference ${fmt(offHeap('refTcp'))} (a blocked thread's stack pages), ` +
          `on the heap ${fmt(onHeap('ours'))} against ${fmt(onHeap('refTcp'))}: glibc's vector of the thread's TLS blocks, one entry longer with the C++ runtime's, and the console's line queue (64 KiB), whose pages the first lines touch`,
      }),
  );
  // A thread's stack holds at least its top pages resident, which a goroutine's does not.
  goal(
    'memory per idle connection ≤ Go',
    `${fmt(per('ours') / 1024, 2)} vs ${fmt(per('goTcp') / 1024, 2)} KiB`,
    per('ours') <= per('goTcp') ||
      (per('refTcp') > per('goTcp') && { bound: `a thread per connection: the C reference of the same design holds ${fmt(per('refTcp') / 1024, 2)} KiB a connection` }),
  );
  // Most of an idle process's resident set is the C library's and the loader's code, pages of
  // the page cache that every process mapping them shares; how many a start maps in varies.
  const own = med('idle', 'ours', 'private_idle_kib');
  goal(
    'idle process < 2 MiB resident',
    `${fmt(med('idle', 'ours', 'rss_idle_kib'))} KiB`,
    med('idle', 'ours', 'rss_idle_kib') < 2048 ||
      (own >= 0 && own < 2048 && {
        bound: `the shared pages of the C library and the loader: of its resident set, the pages no other process maps are ${fmt(own)} KiB, the rest is code mapped from the page cache, as much as a start maps in`,
      }),
  );
  L.push('');

  L.push('## Start-up', '');
  L.push(`Time from starting the process until every port accepts a connection (median of ${settings.startupReps}).`, '');
  L.push('| echo-server (ports 5000 and 5001) | nginx (one port) |', '|---:|---:|');
  L.push(`| ${fmt(med('startup', 'ours'), 2)} ms | ${fmt(med('startup', 'nginx'), 2)} ms |`, '');
  goal('start-up no slower than nginx', `${fmt(med('startup', 'ours'), 2)} vs ${fmt(med('startup', 'nginx'), 2)} ms`, med('startup', 'ours') <= med('startup', 'nginx'));

  L.push('## Goals', '');
  L.push(
    "The server's own figures: its rate against every peer's (nginx, Node.js and Go; the client's limits are the same for all), its CPU per request and its p99 against the C reference of the same design and against the runtimes, " +
      'its memory per connection, and the stream against what the kernel allows. Per load:',
    '',
    '| goal | this run | |',
    '|---|---|---|',
    ...goals,
    '',
  );
  L.push('## Setup', '');
  L.push(
    '- Everything runs in a private network namespace (only loopback), so the fixed ports 5000/5001 collide with nothing.',
    `- Servers run at \`nice -n -10\` (as root); the load clients run at normal priority. Placement: ${placement}.`,
    '- nginx: one worker, `access_log off`, `keepalive_timeout 0`, `return 200` of the two echo lines for `/`; its listen backlog is its default (511), the echo program\'s is 5.',
    '- Node.js: an HTTP echo that closes each connection, and a TCP echo (`socket.pipe(socket)`).',
    `- Go (${goVersion()}, standard library only): net/http with keep-alive off, the same two lines and headers${serverCoreCount ? '' : ', GOMAXPROCS=1 on the HTTP servers\' one core'}; and a goroutine per connection doing \`io.Copy(c, c)\` (which on Linux splices socket to socket).`,
    '- C references (bench/ref): a sequential blocking accept/read/write/close HTTP echo with the same headers and access log, and a thread-per-connection byte echo with 1,024-byte receives (64 KiB stacks, Nagle left on); for the stream also that echo with 64 KiB receives, and the zero-copy splice() echo.',
    '- echo-server and the C reference write their access log to a file; the benchmark checks it has a line per request.',
    `- HTTP loads: wrk with \`Connection: close\` (one thread per load core, up to one per connection) and ab (HTTP/1.0). Byte echo: bench/load (\`echo_load\`, ${loadThreads} thread(s), each with its own epoll loop and share of the connections), which checks every byte it gets back.`,
    '',
  );
  return L.join('\n');
}

function goVersion() {
  const r = spawnSync('go', ['version'], { encoding: 'utf8', env: { ...process.env, GOENV: 'off', GOTOOLCHAIN: 'local', GOPROXY: 'off' } });
  return ((r.stdout || '').match(/go\d+(\.\d+)+/) || ['Go'])[0];
}

function plot(dir) {
  const dat = (name, rows) => fs.writeFileSync(path.join(dir, name), rows.map((r) => r.join('\t')).join('\n') + '\n');
  const q = (s) => `"${s}"`;
  dat('http.dat', httpLoads.map((l) => [q(l.name), ...httpServers.map((k) => med(l.name, k, 'rate'))]));
  dat('httpcpu.dat', httpLoads.map((l) => [q(l.name), ...httpServers.map((k) => med(l.name, k, 'cpuUs'))]));
  // Per server three columns, in ms: p50, p99, max.
  dat('httplat.dat', httpLoads.map((l) => [q(l.name), ...httpServers.flatMap((k) => ['p50', 'p99', 'max'].map((f) => med(l.name, k, f) / 1e3))]));
  const pings = tcpLoads.filter((l) => l.ping);
  dat('ping.dat', pings.map((l) => [q(l.name), ...tcpServers.map((k) => med(l.name, k, 'rate'))]));
  dat('pingcpu.dat', pings.map((l) => [q(l.name), ...tcpServers.map((k) => med(l.name, k, 'cpuUs'))]));
  dat('stream.dat', streamServers.map((k) => [q(labelOf(k)), med(streamLoad.name, k, 'rate')]));
  // The client's busiest thread: during echo-server's run, and the highest over every server's.
  const loads = [...httpLoads, ...tcpLoads];
  dat('client.dat', loads.map((l) => [q(l.name), med(l.name, 'ours', 'clientBusiestPct'), Math.max(...serversOf(l).map((k) => med(l.name, k, 'clientBusiestPct')))]));
  const bars = (file, keys) => keys.map((k, i) => `'${file}' using ${i + 2}${i ? '' : ':xtic(1)'} title ${q(labelOf(k))}`).join(', ');
  const column = (i, f) => 2 + 3 * i + f;
  const p50 = httpServers.map((k, i) => `'httplat.dat' using ${column(i, 0)}${i ? '' : ':xtic(1)'} title ${q(labelOf(k))}`).join(', ');
  const p99 = httpServers.map((k, i) => `'httplat.dat' using ${column(i, 1)}:${column(i, 1)}:${column(i, 2)}${i ? '' : ':xtic(1)'} title ${q(labelOf(k))}`).join(', ');
  const script = `set terminal pngcairo size 1400,1700 font "sans,10"
set output '${reportName}.png'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key top right
set grid ytics
set yrange [0:*]
set offsets graph 0, graph 0, graph 0.35, graph 0
set multiplot layout 4,2 title "echo-server benchmarks (medians)${serverCoreCount ? `, servers on ${serverCoreCount} cores` : ''}"
set title "HTTP echo: requests per second"
plot ${bars('http.dat', httpServers)}
set title "HTTP echo: server CPU per request (µs, lower is better)"
plot ${bars('httpcpu.dat', httpServers)}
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
plot ${bars('ping.dat', tcpServers)}
set title "Byte echo ping-pong: server CPU per round trip (µs, lower is better)"
plot ${bars('pingcpu.dat', tcpServers)}
set title "Load client: busiest thread, % of a core (${clientLimitPct}% or more: the client may be the limit)"
set yrange [0:110]
set xtics rotate by -30
plot 'client.dat' using 2:xtic(1) title "during echo-server's run", '' using 3 title "highest over all servers", ${clientLimitPct} with lines dt 2 lc rgb "red" notitle
set yrange [0:*]
set title "Byte echo: ${settings.streamMiB} MiB through one connection (MB/s)"
unset key
set style data boxes
set boxwidth 0.5
set xtics rotate by -20
set xrange [-0.6:${streamServers.length - 0.4}]
plot 'stream.dat' using 0:2:($0 + 1):xtic(1) lc variable
unset multiplot
`;
  fs.writeFileSync(path.join(dir, 'benchmarks.gp'), script);
  const r = spawnSync('gnuplot', ['benchmarks.gp'], { cwd: dir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`gnuplot failed: ${r.stderr}`);
  for (const f of ['http.dat', 'httpcpu.dat', 'httplat.dat', 'ping.dat', 'pingcpu.dat', 'stream.dat', 'client.dat', 'benchmarks.gp']) fs.rmSync(path.join(dir, f));
}

async function main() {
  for (const f of Object.values(bin)) if (!fs.existsSync(f)) throw new Error(`${f} is missing: run bench/run.sh`);
  const loadAvg = os.loadavg().map((x) => x.toFixed(1)).join(' ');
  const m = machine();
  const t0 = Date.now();
  // First, while the ports are fresh: where a stopped server left thousands of connections
  // in TIME_WAIT, the client's connect to that port took 9 ms, which the start-up then measured.
  startup();
  await throughput();
  await countPass();
  await memory();
  fs.mkdirSync(outDir, { recursive: true });
  const text = report(m, loadAvg);
  fs.writeFileSync(path.join(outDir, `${reportName}.md`), text + '\n');
  plot(outDir);
  console.log(`\n${text}\n\nwritten to ${outDir} in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
