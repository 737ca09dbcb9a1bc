// The Tally-side COM connector (C#, run under Mono through its command-line test host) against a
// real parlevo-svc with the simulated WhatsApp: what Tally's user sees for a queued voucher, a
// refusal, a stopped service and a service that never answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, sandbox, sendJSON, Service } from '../lib/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const skip = have('mcs') && have('mono') ? false : 'mcs and mono are not installed (apt-get install mono-mcs mono-devel)';
if (skip) console.log(`# connector tests skipped: ${skip}`);

// The DLL and its test host, built once for this file.
let host;
function buildHost() {
  if (host) return host;
  const out = mkdtempSync(path.join(tmpdir(), 'parlevo-connector-'));
  process.on('exit', () => rmSync(out, { recursive: true, force: true }));
  const r = spawnSync(path.join(root, 'addon', 'connector', 'build.sh'), [out, '--test-host'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr + r.stdout);
  host = path.join(out, 'ParlevoxsenderTest.exe');
  return host;
}

// Runs the host without blocking this process (a fake server below must keep answering).
function connector(env, args) {
  return new Promise((resolve, reject) => {
    const p = spawn('mono', [buildHost(), ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (c) => { out += c; });
    p.stderr.on('data', (c) => { err += c; });
    const guard = setTimeout(() => p.kill('SIGKILL'), 60000);
    p.on('error', reject);
    p.on('exit', (code) => {
      clearTimeout(guard);
      let body;
      try { body = JSON.parse(out); } catch { body = undefined; }
      resolve({ code, out, err, body });
    });
  });
}

function sentLines(box) {
  const file = path.join(box.dataDir, 'simulator', 'sent.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

const hiveFile = (box) => path.join(box.env.PARLEVO_REGISTRY_DIR, 'HKEY_LOCAL_MACHINE.json');

// Publishes port and secret under the given key path of the sandbox's machine hive.
function publish(box, port, secretHex, keys = ['SOFTWARE', 'Parlevox']) {
  let node = { values: { Port: { type: 'REG_DWORD', data: port }, Secret: { type: 'REG_SZ', data: secretHex } } };
  for (const k of [...keys].reverse()) node = { keys: { [k]: node } };
  spawnSync('mkdir', ['-p', box.env.PARLEVO_REGISTRY_DIR]);
  writeFileSync(hiveFile(box), JSON.stringify(node, null, 2));
}

test('the connector queues a voucher and a text that reach WhatsApp', { skip }, async (t) => {
  const box = sandbox();
  box.env.PUBLIC = path.join(box.dir, 'Public');
  t.after(box.cleanup);
  // Tally exports where the connector says: the public folder, with a name Windows accepts.
  const exported = await connector(box.env, ['export-path', 'Sales INV/24-25/7']);
  const pdf = exported.out.trim();
  assert.match(pdf, /\/Public\/Parlevox\/Sales INV-24-25-7 \d{8}-\d{6}\.pdf$/);
  assert.ok(pdf.startsWith(box.env.PUBLIC), pdf);
  writeFileSync(pdf, '%PDF-1.4\n% stand-in invoice\n');
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');
  const templates = sendJSON(box.env, ['call', 'GET', '/api/settings/templates']);
  assert.equal(templates.code, 0, templates.stderr);
  const saved = sendJSON(box.env, ['call', 'POST', '/api/settings/templates', JSON.stringify({ ...templates.body, send_sales_msg: true })]);
  assert.equal(saved.code, 0, saved.stdout);

  const voucher = await connector(box.env, ['voucher', '98765 43210', pdf, 'sale', '__TEMPLATE__[PartyName]Acme & Sons[Amount]1,250.00']);
  assert.equal(voucher.code, 0, voucher.err);
  assert.equal(voucher.body.success, true, voucher.out);
  assert.match(voucher.body.message_id, /^[0-9A-HJKMNP-TV-Z]{26}$/);
  assert.equal(voucher.body.display, `OK: File and message queued (ID ${voucher.body.message_id}, ${voucher.body.status})`);

  const text = await connector(box.env, ['message', '+91 91234 56789', 'Your order is ready \u20b9 1,250']);
  assert.equal(text.body.success, true, text.out);

  const sent = await eventually(() => {
    const lines = sentLines(box);
    return lines.length >= 2 ? lines : undefined;
  }, 90000, 'both sends in sent.jsonl');
  const doc = sent.find((l) => l.kind === 'document');
  assert.equal(doc.to, '919876543210@s.whatsapp.net');
  assert.equal(doc.file_name, path.basename(pdf));
  assert.ok(doc.caption.includes('Acme & Sons') && doc.caption.includes('1,250.00'), doc.caption);
  const msg = sent.find((l) => l.kind !== 'document');
  assert.equal(msg.to, '919123456789@s.whatsapp.net');
  assert.ok(JSON.stringify(msg).includes('Your order is ready \u20b9 1,250'), JSON.stringify(msg));

  const item = sendJSON(box.env, ['call', 'GET', `/api/queue/item/${voucher.body.message_id}`]);
  assert.equal(item.body.status, 'sent');
  assert.deepEqual(item.body.message_ids, [doc.id]);
});

test('refusals come back to Tally as text: bad input, a wrong secret', { skip }, async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');

  const bad = await connector(box.env, ['file', '9876543210', 'relative.pdf', '']);
  assert.equal(bad.code, 0, bad.err);
  assert.equal(bad.body.display, 'ERROR: file_path "relative.pdf" must be absolute');
  assert.equal(bad.body.success, false);

  // The service keeps the secret it loaded at start; the connector now reads another one.
  const hive = JSON.parse(readFileSync(hiveFile(box), 'utf8'));
  hive.keys.SOFTWARE.keys.Parlevox.values.Secret.data = 'ab'.repeat(32);
  writeFileSync(hiveFile(box), JSON.stringify(hive, null, 2));
  const wrong = await connector(box.env, ['message', '9876543210', 'hello']);
  assert.equal(wrong.code, 0, wrong.err);
  assert.deepEqual([wrong.body.display, wrong.body.success, wrong.body.not_running],
    ['ERROR: loopback: signature mismatch', false, false]);
  assert.equal(sentLines(box).length, 0);
});

test('a stopped, never started or silent service gives a message, not a hang or an exception', { skip }, async (t) => {
  const box = sandbox();
  t.after(box.cleanup);

  const never = await connector(box.env, ['message', '9876543210', 'hello']);
  assert.equal(never.code, 0, never.err);
  assert.equal(never.body.not_running, true, never.out);
  assert.match(never.body.display, /^ERROR: Parlevox is not running on this PC\..*\(handshake: service has not published port\/secret\)$/);

  const svc = new Service(box.env);
  await svc.waitForMsg('service ready');
  await svc.stop();
  const stopped = await connector(box.env, ['voucher', '9876543210', path.join(box.dir, 'x.pdf'), 'sale', 'hi', '--connect-timeout-ms', '2000']);
  assert.equal(stopped.code, 0, stopped.err);
  assert.equal(stopped.body.not_running, true, stopped.out);
  assert.equal(stopped.body.success, false);

  // A port that accepts and never answers, published only in the 32-bit view of the registry.
  const silent = net.createServer(() => {});
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  t.after(() => silent.close());
  const sockets = [];
  silent.on('connection', (s) => sockets.push(s));
  t.after(() => sockets.forEach((s) => s.destroy()));
  publish(box, silent.address().port, 'cd'.repeat(32), ['SOFTWARE', 'WOW6432Node', 'Parlevox']);
  const hung = await connector(box.env, ['message', '9876543210', 'hello', '--reply-timeout-ms', '1500']);
  assert.equal(hung.code, 0, hung.err);
  assert.equal(hung.body.display,
    'ERROR: Parlevox did not answer within 1.5 seconds. The document may still be queued: check the Parlevox dashboard before sending again.');
  assert.equal(sockets.length, 1, 'the connector reached the published port');
});
