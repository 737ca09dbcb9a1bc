// The service with the real WhatsApp bridge on a machine that cannot reach WhatsApp: it starts the
// bridge, keeps answering, retries the connection, and leaves no bridge process behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { eventually, sandbox, sendJSON, Service } from '../lib/harness.mjs';

function bridgeProcesses(marker) {
  const r = spawnSync('pgrep', ['-af', 'bridge.mjs'], { encoding: 'utf8' });
  return (r.stdout ?? '').split('\n').filter((l) => l.includes(marker));
}

// The real bridge, with WhatsApp at a closed local port: nothing leaves this machine.
function offlineBridgeSandbox(extra = {}) {
  return sandbox({
    PARLEVO_WHATSAPP: '',
    PARLEVO_WA_URL: 'ws://127.0.0.1:9/ws/chat',
    PARLEVO_WA_VERSION: '2.3000.1023223821',
    ...extra,
  });
}

test('the real bridge starts, fails to connect offline, and stops with the service', async (t) => {
  const box = offlineBridgeSandbox();
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready', 60000);

  const health = sendJSON(box.env, ['call', 'GET', '/api/health']);
  assert.equal(health.code, 0, health.stderr);
  assert.equal(health.body.connected, false);

  await svc.waitFor((r) => r.level === 'WARN' && r.component === 'whatsapp', 60000, 'a connection warning');
  const status = sendJSON(box.env, ['call', 'GET', '/api/status']);
  assert.ok(['disconnected', 'connecting', 'awaiting_qr'].includes(status.body.state), JSON.stringify(status.body));
  // The refused socket comes back from the bridge as an event; it is said where the user looks.
  await eventually(() => /^cannot reach WhatsApp: no internet connection\? Last attempt /.test(
    sendJSON(box.env, ['call', 'GET', '/api/status']).body?.state_detail ?? ''), 60000, 'the unreachable WhatsApp in state_detail');

  const db = path.join(box.dataDir, 'session', 'whatsapp.db');
  assert.ok(existsSync(db));
  assert.equal(execFileSync('sqlite3', [db, 'PRAGMA journal_mode;'], { encoding: 'utf8' }).trim(), 'wal');
  assert.equal(bridgeProcesses(box.dataDir).length, 1, 'one bridge for the session');

  const exit = await svc.stop('SIGINT');
  assert.deepEqual(exit, { code: 0, signal: null });
  // "shutdown complete" closes the log: only the foreground runner's own last line follows it.
  const msgs = svc.lines.map((l) => l.msg);
  assert.deepEqual(msgs.slice(msgs.indexOf('shutdown complete')), ['shutdown complete', 'svc: debug run exited']);
  // The bridge ends on the end of its input; give it a moment to go.
  const end = Date.now() + 10000;
  while (bridgeProcesses(box.dataDir).length > 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(bridgeProcesses(box.dataDir), []);
});

// A PC whose bridge runtime is missing (or broken, or too slow to boot) must still queue what Tally
// sends: the API works, the status says why WhatsApp is down, and the session is retried later.
test('without a runnable bridge the service still serves and queues, and says why WhatsApp is down', async (t) => {
  const box = offlineBridgeSandbox({ PARLEVO_NODE: '/nonexistent/node' });
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready', 60000);

  const status = sendJSON(box.env, ['call', 'GET', '/api/status']);
  assert.equal(status.code, 0, status.stderr);
  assert.equal(status.body.state, 'disconnected');
  assert.match(status.body.state_detail, /WhatsApp could not start: .*nonexistent\/node.*Retrying in the background/);

  const queued = sendJSON(box.env, ['call', 'POST', '/api/send-message', '{"recipient":"9876543210","message":"Namaste"}']);
  assert.equal(queued.code, 0, queued.stderr);
  assert.equal(queued.body.status, 'pending');

  const exit = await svc.stop('SIGINT');
  assert.deepEqual(exit, { code: 0, signal: null });
});
