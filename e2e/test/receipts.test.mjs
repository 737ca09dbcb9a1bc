// What became of each message, as a shop sees it in the queue: receipts after the send, and
// WhatsApp's late refusal, played by the simulated WhatsApp.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { eventually, sandbox, sendJSON, Service } from '../lib/harness.mjs';

function queueItem(box, id) {
  const r = sendJSON(box.env, ['call', 'GET', `/api/queue/item/${id}`]);
  return r.code === 0 ? r.body : undefined;
}

// Records every status the item shows, polling until `until` holds for it.
async function watch(box, id, until, what) {
  const seen = [];
  const item = await eventually(() => {
    const it = queueItem(box, id);
    const label = it ? `${it.status}/${it.delivery ?? ''}` : undefined;
    if (label && seen.at(-1) !== label) seen.push(label);
    return it && until(it) ? it : undefined;
  }, 60000, what);
  return { item, seen };
}

test('a two-page voucher goes sent, delivered, read without any further request', async (t) => {
  const box = sandbox({ PARLEVO_SIM_RECEIPTS: '1' });
  t.after(box.cleanup);
  const dir = path.join(box.dir, 'Invoice 7');
  mkdirSync(dir);
  writeFileSync(path.join(dir, 'page 1.pdf'), '%PDF-1.4\n% page one\n');
  writeFileSync(path.join(dir, 'page 2.pdf'), '%PDF-1.4\n% page two\n');
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');

  const reply = sendJSON(box.env, ['file', '--to', '98765 43210', '--path', dir, '--text', 'Invoice 7 from Acme Traders']);
  assert.equal(reply.code, 0, reply.stderr + reply.stdout);
  const id = reply.body.message_id;

  const { item, seen } = await watch(box, id, (it) => it.delivery === 'read', 'the voucher to be read');
  assert.equal(item.status, 'sent');
  assert.equal(item.message_ids.length, 2);
  assert.ok(seen.includes('sent/'), seen.join(' → '));
  assert.ok(seen.indexOf('sent/delivered') > seen.indexOf('sent/'), seen.join(' → '));
  assert.ok(item.delivered_at <= item.read_at, JSON.stringify(item));

  const list = sendJSON(box.env, ['call', 'GET', '/api/queue/list']);
  const listed = list.body.items.find((i) => i.id === id);
  assert.equal(listed.delivery, 'read');
  assert.equal(listed.read_at, item.read_at);
});

test('a text to a restricted number shows sent, then dead with the refusal', async (t) => {
  const box = sandbox({ PARLEVO_SIM_RECEIPTS: '1', PARLEVO_SIM_RESTRICTED: '919811122233' });
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');

  const reply = sendJSON(box.env, ['message', '--to', '98111 22233', '--text', 'Your payment is due']);
  assert.equal(reply.code, 0, reply.stderr + reply.stdout);
  const id = reply.body.message_id;
  const { item, seen } = await watch(box, id, (it) => it.status === 'dead', 'the refusal');
  assert.ok(seen.includes('sent/'), seen.join(' → '));
  assert.equal(item.last_error, 'WhatsApp refused this message: the account may not start new chats right now (463)');
  await svc.waitForMsg('outbox: WhatsApp refused a sent message');
});
