// The service's life as a user sees it: start, ready, stop on a signal, refuse a second instance.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { sandbox, send, sendJSON, Service, svcBin } from '../lib/harness.mjs';

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`starts, reports ready and drains on ${signal}`, async (t) => {
    const box = sandbox();
    t.after(box.cleanup);
    const svc = new Service(box.env);
    const ready = await svc.waitForMsg('service ready');
    assert.equal(ready.level, 'INFO');
    assert.equal(ready.version, '1.0.32');
    assert.equal(ready.data_dir, box.dataDir);
    assert.ok(Number.isInteger(ready.loopback_port) && ready.loopback_port > 0);
    assert.ok(existsSync(path.join(box.dataDir, 'outbox.db')));
    const exit = await svc.stop(signal);
    assert.deepEqual(exit, { code: 0, signal: null });
    const msgs = svc.lines.map((l) => l.msg);
    const drain = msgs.indexOf('shutdown signalled, draining...');
    assert.ok(drain >= 0 && msgs.indexOf('shutdown complete') > drain, msgs.join(' | '));
  });
}

test('a second service on the same data directory fails on the store lock', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const first = new Service(box.env);
  t.after(() => first.stop());
  await first.waitForMsg('service ready');
  const second = new Service(box.env);
  const exit = await second.exited;
  assert.equal(exit.code, 1);
  assert.match(second.stderr, /^parlevo-svc: open outbox: outbox: open: /m);
});

test('a data directory that cannot be created is a fatal start-up error', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  // A plain file where the folder should be: mkdir fails even for root.
  writeFileSync(path.join(box.dir, 'blocker'), 'x');
  const env = { ...box.env, ProgramData: path.join(box.dir, 'blocker') };
  const svc = new Service(env);
  const exit = await svc.exited;
  assert.equal(exit.code, 1);
  assert.match(svc.stderr, /^parlevo-svc: create data dir: /m);
});

test('files and folders are not writable by other users even under an open umask', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  // The service started by a shell whose umask is 000, as a careless init script might.
  const svc = new Service(box.env, [], svcBin, ['/bin/sh', '-c', 'umask 000; exec "$0" "$@"']);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');
  const settings = sendJSON(box.env, ['call', 'POST', '/api/settings/templates', '{"safety_level":"safe"}']);
  assert.equal(settings.code, 0, settings.stderr);
  const mode = (p) => (statSync(path.join(box.dataDir, p)).mode & 0o777).toString(8);
  assert.equal(mode(''), '755');
  assert.equal(mode('outbox.db'), '644');
  assert.equal(mode('templates.json'), '644');
  assert.equal(mode('session'), '755');
});

test('a log pipe whose reader went away does not end the service', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');
  svc.proc.stdout.destroy();
  // Every request now writes to the closed pipe; the service keeps answering.
  const health = sendJSON(box.env, ['call', 'GET', '/api/health']);
  assert.equal(health.code, 0, health.stderr);
  const exit = await svc.stop('SIGINT');
  assert.deepEqual(exit, { code: 0, signal: null });
});

test('parlevo-send qr shows the pairing code in the terminal until the phone has scanned it', async (t) => {
  const box = sandbox({ PARLEVO_SIM_PAIR_SECONDS: '4' });
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');
  const r = send(box.env, ['qr', '--wait', '25']);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /\u2588{20,}/, 'a quiet zone of full blocks');
  assert.match(r.stdout, /Scan this with WhatsApp on your phone/);
  assert.match(r.stdout, /WhatsApp is linked and connected\.\n$/);
});
