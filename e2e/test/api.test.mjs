// A Tally-side request travelling end to end: signed by parlevo-send, queued, paced, delivered by
// the simulated WhatsApp, listed, and deleted for everyone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { eventually, sandbox, sendJSON, Service } from '../lib/harness.mjs';

function sentLines(box) {
  const file = path.join(box.dataDir, 'simulator', 'sent.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

function queueItem(box, id) {
  const r = sendJSON(box.env, ['call', 'GET', `/api/queue/item/${id}`]);
  return r.code === 0 ? r.body : undefined;
}

test('health answers a signed request and refuses an unsigned one', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  const ready = await svc.waitForMsg('service ready');

  const health = sendJSON(box.env, ['call', 'GET', '/api/health']);
  assert.equal(health.code, 0, health.stderr);
  assert.equal(health.body.version, '1.0.32');
  assert.equal(typeof health.body.connected, 'boolean');

  const curl = spawnSync('curl', ['-s', '-w', '\n%{http_code}', `http://127.0.0.1:${ready.loopback_port}/api/health`], { encoding: 'utf8' });
  assert.equal(curl.stdout, 'loopback: missing auth headers\n\n401');
});

test('a voucher is rendered, delivered, listed and deleted for everyone', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const pdf = path.join(box.dir, 'Invoice 42.pdf');
  writeFileSync(pdf, '%PDF-1.4\n% a tiny stand-in invoice\n');
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');

  // Sales texts are off by default: the user turns them on in the settings first.
  const templates = sendJSON(box.env, ['call', 'GET', '/api/settings/templates']);
  assert.equal(templates.code, 0, templates.stdout);
  const settings = { ...templates.body, send_sales_msg: true };
  for (const k of ['success']) delete settings[k];
  const saved = sendJSON(box.env, ['call', 'POST', '/api/settings/templates', JSON.stringify(settings)]);
  assert.equal(saved.code, 0, saved.stdout);

  const reply = sendJSON(box.env, ['voucher', '--to', '98765 43210', '--type', 'sale', '--path', pdf,
    '--message', '__TEMPLATE__[PartyName]Acme[Amount]1,250.00']);
  assert.equal(reply.code, 0, reply.stderr + reply.stdout);
  assert.equal(reply.body.success, true);
  assert.equal(reply.body.message, 'File and message queued');
  const id = reply.body.message_id;
  assert.match(id, /^[0-9A-HJKMNP-TV-Z]{26}$/);

  const sent = await eventually(() => {
    const item = queueItem(box, id);
    return item?.status === 'sent' ? item : undefined;
  }, 60000, 'the item to be sent');
  assert.equal(sent.recipient, '919876543210');
  assert.equal(sent.kind, 'file_with_text');
  assert.ok(sent.message_ids?.length >= 1);

  const docs = sentLines(box).filter((l) => l.kind !== 'revoke');
  assert.equal(docs.length, 1);
  const doc = docs[0];
  assert.match(doc.to ?? doc.recipient ?? '', /^919876543210@/);
  assert.ok((doc.caption ?? '').includes('Acme') && doc.caption.includes('1,250.00'), JSON.stringify(doc));
  assert.ok(!doc.caption.includes('__TEMPLATE__') && !doc.caption.includes('['), doc.caption);
  assert.deepEqual(sent.message_ids, [doc.id ?? doc.message_id]);

  const list = sendJSON(box.env, ['call', 'GET', '/api/queue/list']);
  assert.equal(list.code, 0);
  const listed = list.body.items.find((i) => i.id === id);
  assert.equal(listed.status, 'sent');
  assert.equal(listed.next_send_eligible_at, '0001-01-01T00:00:00Z');

  const del = sendJSON(box.env, ['call', 'POST', `/api/queue/item/${id}/delete`]);
  assert.equal(del.code, 0, del.stdout);
  assert.equal(del.body.success, true);
  assert.equal(queueItem(box, id).status, 'deleted');
  const revokes = sentLines(box).filter((l) => l.kind === 'revoke');
  assert.equal(revokes.length, 1);
  assert.ok(JSON.stringify(revokes[0]).includes(sent.message_ids[0]));
  assert.ok(existsSync(pdf), 'a document outside the public folder is never deleted');
});

test('bad input queues nothing and answers with the reason', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');
  const cases = [
    [['message', '--to', '1234567890123', '--text', 'hi'], 'recipient "1234567890123" must be 12 digits including country code'],
    [['call', 'POST', '/api/send-message', '{"recipient":"9876543210","message":"hi","priority":1}'], 'invalid json: json: unknown field "priority"'],
    [['file', '--to', '9876543210', '--path', 'relative.pdf'], 'file_path "relative.pdf" must be absolute'],
    [['message', '--to', '9876543210', '--text', '   '], 'message is required'],
  ];
  for (const [args, error] of cases) {
    const r = sendJSON(box.env, args);
    assert.notEqual(r.code, 0, args.join(' '));
    assert.equal(r.body?.success, false, r.stdout);
    assert.equal(r.body.error, error);
  }
  const stats = sendJSON(box.env, ['call', 'GET', '/api/queue/list']);
  assert.deepEqual(stats.body.items, []);
});

test('an item left sending by a killed service is pending again after the next start', async (t) => {
  // The sender imitates a person typing before each message, long enough to catch it in flight.
  const box = sandbox();
  t.after(box.cleanup);
  const pdf = path.join(box.dir, 'slow.pdf');
  writeFileSync(pdf, '%PDF-1.4\n');
  const first = new Service(box.env);
  t.after(() => first.stop());
  await first.waitForMsg('service ready');
  // Linked first: a send tried before that fails as an outage, and the item is pending already
  // when the service is killed.
  await first.waitForMsg('whatsapp connected');
  const reply = sendJSON(box.env, ['file', '--to', '9876543210', '--path', pdf]);
  assert.equal(reply.code, 0, reply.stdout + reply.stderr);
  const id = reply.body.message_id;
  const inflight = await eventually(() => {
    const item = queueItem(box, id);
    return item?.status === 'sending' ? item : undefined;
  }, 30000, 'the item to be in flight');
  await first.stop('SIGKILL');

  const second = new Service(box.env);
  t.after(() => second.stop());
  const ready = await second.waitForMsg('service ready');
  const item = queueItem(box, id);
  assert.equal(item.status, 'pending');
  assert.equal(item.attempts, inflight.attempts);
  const due = Date.parse(item.next_attempt_at) - Date.parse(item.updated_at);
  assert.equal(due, 5000);
  assert.ok(Date.parse(item.updated_at) <= Date.parse(ready.time) + 1000);
});
