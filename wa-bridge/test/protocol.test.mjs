import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { PassThrough } from 'node:stream';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { serve } from '../src/protocol.mjs';

const BRIDGE = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'bridge.mjs');

test('serve: bad lines get error replies, requests run concurrently, input end waits for replies', async () => {
  const input = new PassThrough();
  const out = [];
  let releaseSlow;
  const ops = {
    slow: () => new Promise((r) => (releaseSlow = () => r({ slow: true }))),
    fast: (req) => ({ echo: req.x }),
    boom: () => {
      throw Object.assign(new Error('nope'), { code: 'not_connected' });
    },
    weird: () => {
      throw Object.assign(new Error('odd'), { code: 42 });
    },
  };
  const done = serve({ input, write: (o) => out.push(o), ops });
  input.write('{"id":1,"op":"slow"}\n{"id":2,"op":"fast","x":"é"}\nnot json\n[1]\n{"op":"fast"}\n\n');
  input.write('{"id":3,"op":"toString"}\n{"id":4,"op":"boom"}\n{"id":5,"op":"weird"}\n');
  input.end();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(out.find((o) => o.id === 2), { id: 2, ok: true, result: { echo: 'é' } }, 'fast reply does not wait for slow');
  assert.equal(out.filter((o) => o.id === null && o.code === 'bad_request').length, 3);
  assert.deepEqual(out.find((o) => o.id === 3), { id: 3, ok: false, error: 'unknown op "toString"', code: 'unknown_op' });
  assert.deepEqual(out.find((o) => o.id === 4), { id: 4, ok: false, error: 'nope', code: 'not_connected' });
  assert.equal(out.find((o) => o.id === 5).code, 'failed');
  releaseSlow();
  await done;
  assert.deepEqual(out.at(-1), { id: 1, ok: true, result: { slow: true } });
});

async function closedPort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// Starts the real bridge against a closed local port and a fixed version, so nothing leaves the
// machine.
async function startBridge(t) {
  const dir = mkdtempSync(join(tmpdir(), 'bridge-proto-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const db = join(dir, 'session', 'whatsapp.db');
  const port = await closedPort();
  const child = spawn(process.execPath, [BRIDGE, '--db', db], {
    env: { ...process.env, PARLEVO_WA_URL: `ws://127.0.0.1:${port}/ws/chat`, PARLEVO_WA_VERSION: '2.3000.1023223821', PARLEVO_BRIDGE_LOG_LEVEL: 'info' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  t.after(() => child.kill('SIGKILL'));
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    const msg = JSON.parse(line); // anything but protocol JSON on stdout fails the test here
    for (const w of [...waiters]) if (w.pred(msg)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(msg); }
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const next = (pred, what) =>
    new Promise((resolve, reject) => {
      for (const l of lines) { const m = JSON.parse(l); if (pred(m)) return resolve(m); }
      const timer = setTimeout(() => reject(new Error(`no ${what} from the bridge; stderr: ${stderr}`)), 30_000);
      waiters.push({ pred, resolve: (m) => { clearTimeout(timer); resolve(m); } });
    });
  let nextId = 1;
  const call = async (op, args = {}) => {
    const id = nextId++;
    child.stdin.write(JSON.stringify({ id, op, ...args }) + '\n');
    return next((m) => m.id === id, `reply to ${op}`);
  };
  await next((m) => m.event === 'ready', 'ready line');
  return { child, db, call, next, lines, exited, stderr: () => stderr };
}

test('real bridge: protocol-only stdout, connect fails against a closed port, EOF ends it', async (t) => {
  const b = await startBridge(t);
  assert.ok(existsSync(b.db), 'session database created');
  b.child.stdin.write('this is not json\n');
  await b.next((m) => m.id === null && m.code === 'bad_request', 'malformed reply');
  assert.equal((await b.call('frobnicate')).code, 'unknown_op');
  assert.deepEqual((await b.call('device.first')).result, { found: false });
  const { result } = await b.call('client.new', { fresh: true, os: 'Windows', platform_type: 1 });
  assert.equal((await b.call('send_text', { client: result.client, jid: '9@s.whatsapp.net', text: 'x' })).code, 'not_connected');
  assert.equal((await b.call('connect', { client: result.client })).ok, true);
  const ev = await b.next((m) => m.event === 'disconnected', 'disconnected event');
  assert.equal(ev.code, 408);
  assert.match(ev.reason, /ECONNREFUSED/);
  b.child.stdin.end();
  assert.deepEqual(await b.exited, { code: 0, signal: null });
  for (const l of b.lines) {
    const m = JSON.parse(l);
    assert.ok('event' in m || 'id' in m, `not a protocol line: ${l}`);
  }
  for (const l of b.stderr().split('\n').filter(Boolean)) assert.doesNotThrow(() => JSON.parse(l), `stderr line is not JSON: ${l}`);
});

// Windows has no SIGTERM: a kill there ends the process at once, so the service ends the bridge
// by closing its input (the test above).
const noSigterm = process.platform === 'win32' ? 'Windows delivers no SIGTERM; a kill ends the process at once' : false;
test('real bridge: SIGTERM ends it cleanly with the database closed', { skip: noSigterm }, async (t) => {
  const b = await startBridge(t);
  const { result } = await b.call('client.new', { fresh: true });
  await b.call('connect', { client: result.client });
  b.child.kill('SIGTERM');
  assert.deepEqual(await b.exited, { code: 0, signal: null });
  // What was written before the stop is there for the next start.
  const { DatabaseSync } = await import('node:sqlite');
  const db = new DatabaseSync(b.db, { readOnly: true });
  assert.equal(db.prepare("SELECT count(*) AS n FROM auth WHERE k = 'creds'").get().n, 1);
  db.close();
});
