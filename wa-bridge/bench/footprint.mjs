// Start-up time (spawn to the "ready" line) and resident memory of the bridge, idle and with a
// socket retrying against a closed local port. Prints its figures; sends nothing off this machine.
// Usage: node bench/footprint.mjs [starts=5] [reconnects=20]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const BRIDGE = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'bridge.mjs');
const starts = Number(process.argv[2] ?? 5);
const reconnects = Number(process.argv[3] ?? 20);

const rssMB = (pid) => {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) / 1024 : NaN;
};

async function closedPort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function start(dir, port) {
  const t0 = process.hrtime.bigint();
  const child = spawn(process.execPath, [BRIDGE, '--db', join(dir, 'whatsapp.db')], {
    env: { ...process.env, PARLEVO_WA_URL: `ws://127.0.0.1:${port}/ws/chat`, PARLEVO_WA_VERSION: '2.3000.1023223821' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiters = new Map();
  const events = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.event) events.push(m);
    if (m.event === 'ready') waiters.get('ready')?.(m);
    if (m.id !== undefined) waiters.get(m.id)?.(m);
    if (m.event === 'disconnected') waiters.get('disconnected')?.(m);
  });
  const wait = (key) => new Promise((r) => waiters.set(key, r));
  await wait('ready');
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  let id = 0;
  const call = async (op, args = {}) => {
    const n = ++id;
    const p = wait(n);
    child.stdin.write(JSON.stringify({ id: n, op, ...args }) + '\n');
    return p;
  };
  return { child, ms, call, wait };
}

const dir = mkdtempSync(join(tmpdir(), 'bridge-bench-'));
try {
  const port = await closedPort();
  const times = [];
  let last;
  for (let i = 0; i < starts; i++) {
    const b = await start(dir, port);
    times.push(b.ms);
    if (i < starts - 1) {
      b.child.stdin.end();
      await new Promise((r) => b.child.on('exit', r));
    } else last = b;
  }
  times.sort((a, b) => a - b);
  console.log(`start-up to ready line: median ${times[Math.floor(times.length / 2)].toFixed(0)} ms, min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms (${starts} starts)`);

  await new Promise((r) => setTimeout(r, 2000));
  console.log(`idle RSS after ready: ${rssMB(last.child.pid).toFixed(1)} MB`);

  const { result } = await last.call('client.new', { fresh: true });
  let peak = 0;
  for (let i = 0; i < reconnects; i++) {
    const lost = last.wait('disconnected');
    await last.call('connect', { client: result.client });
    await lost;
    peak = Math.max(peak, rssMB(last.child.pid));
  }
  console.log(`RSS with one socket over ${reconnects} refused connects: last ${rssMB(last.child.pid).toFixed(1)} MB, peak ${peak.toFixed(1)} MB`);
  last.child.stdin.end();
  await new Promise((r) => last.child.on('exit', r));
} finally {
  rmSync(dir, { recursive: true, force: true });
}
