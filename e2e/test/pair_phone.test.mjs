// Linking WhatsApp by phone number instead of scanning the QR, through the simulated WhatsApp.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, sandbox, sendJSON, Service } from '../lib/harness.mjs';

const pairPhone = (box, body) => sendJSON(box.env, ['call', 'POST', '/api/whatsapp/pair-phone', body]);
const status = (box) => sendJSON(box.env, ['call', 'GET', '/api/status']).body;

test('pair-phone answers a code while unlinked, and refuses bad numbers and a linked account', async (t) => {
  const box = sandbox({ PARLEVO_SIM_PAIR_SECONDS: '4' });
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');
  await eventually(() => status(box)?.has_qr, 20000, 'the first pairing code');

  for (const [body, text] of [
    ['', 'invalid json'],
    ['{}', 'phone is required'],
    ['{"phone":"  "}', 'phone is required'],
    ['{"phone":"011 2345 6789"}', 'is a landline'],
    ['{"phone":"12345"}', 'mobile number with its country code'],
    ['{"phone":"98765 43210","extra":1}', 'invalid json'],
  ]) {
    const r = pairPhone(box, body);
    assert.notEqual(r.code, 0, body);
    assert.match(r.stderr, /HTTP 400/, body);
    assert.ok((r.stdout + r.stderr).includes(text), `${body}: ${r.stdout} ${r.stderr}`);
  }
  const ok = pairPhone(box, '{"phone":"+91 98765 43210"}');
  assert.equal(ok.code, 0, ok.stdout + ok.stderr);
  assert.match(ok.body.code, /^[0-9A-Z]{8}$/);
  assert.equal(ok.body.phone, '919876543210');

  // Once linked, a second linking is refused and the account stays as it is.
  await eventually(() => status(box)?.connected === true, 30000, 'the link');
  const again = pairPhone(box, '{"phone":"9876543210"}');
  assert.notEqual(again.code, 0);
  assert.match(again.stderr, /HTTP 409/);
  assert.ok(again.stdout.includes('already linked'), again.stdout);
  assert.equal(status(box).connected, true);
});
