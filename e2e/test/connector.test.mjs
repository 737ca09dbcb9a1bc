// The Tally-side COM connector (C#, run under Mono through its command-line test host) against a
// real parlevo-svc with the simulated WhatsApp: what Tally's user sees for a queued voucher, a
// refusal, a stopped service and a service that never answers; the number it picks from a
// ledger's fields; and the send-on-save switch it reads from the service.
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
  // Tally gets the folder as the export location and the bare name as the file name.
  const folder = (await connector(box.env, ['export-folder'])).out.trim();
  const name = (await connector(box.env, ['export-name', 'Sales INV/24-25/7'])).out.trim();
  assert.equal(folder, path.dirname(pdf));
  assert.match(name, /^Sales INV-24-25-7 \d{8}-\d{6}\.pdf$/);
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
  // Tally is frozen while it waits: the connector gives up after a few seconds by default.
  const hung = await connector(box.env, ['message', '9876543210', 'hello']);
  assert.equal(hung.code, 0, hung.err);
  assert.equal(hung.body.display,
    'ERROR: Parlevox did not answer within 5 seconds. The document may still be queued: check the Parlevox dashboard ' +
    'before sending again; if Parlevox keeps not answering, restart the Parlevox service.');
  assert.equal(sockets.length, 1, 'the connector reached the published port');
});

test('the number: the WhatsApp contact first, then the mobile; never a landline, and a foreign code is told', { skip }, async () => {
  const box = sandbox();
  try {
    // [WhatsApp contact, its code, Mobile No., its code] -> number, or the message for the user
    const cases = [
      [['91234 56789', '+91', '98765 43210', ''], '919123456789'],
      [['', '', '98765 43210, 91234 56789', ''], '919876543210'],
      [['', '', '9876543210 9123456789', ''], '919876543210'],
      [['', '', '09876543210', '+91'], '919876543210'],
      [['', '', '022 2345 6789 / +91 98765-43210', ''], '919876543210'],
      [['7700 900123', '+44', '98765 43210', '+91'], '919876543210'],
      [['', '', '022 2345 6789', ''], /^The number "022 2345 6789" in the ledger of Acme & Co is not an Indian mobile number/],
      [['', '', '+44 20 7946 0958', ''], /^The number of Acme & Co is written with another country's code \("\+44 20 7946 0958"\)\. Parlevox can only send to Indian mobile numbers \(\+91\)\.$/],
      [['7700 900123', '+44', '', ''], /^The number of Acme & Co has the country code \+44\. Parlevox can only send to Indian mobile numbers/],
      [['', '', '', ''], /^No mobile number for Acme & Co\. Enter it in the ledger/],
    ];
    for (const [fields, want] of cases) {
      const r = await connector(box.env, ['recipient', 'Acme & Co', ...fields]);
      assert.equal(r.code, 0, r.err);
      if (typeof want === 'string') assert.deepEqual(r.body, { to: want, error: '' }, fields.join(' | '));
      else {
        assert.equal(r.body.to, '', fields.join(' | '));
        assert.match(r.body.error, want, fields.join(' | '));
      }
    }
  } finally {
    box.cleanup();
  }
});

// One Tally session asking the connector line by line, as TDL does on every save.
function session(env) {
  const p = spawn('mono', [buildHost(), 'send-on-save'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let buf = '';
  const waiting = [];
  p.stdout.on('data', (c) => {
    buf += c;
    for (let i; (i = buf.indexOf('\n')) >= 0;) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      waiting.shift()?.(JSON.parse(line));
    }
  });
  return {
    ask: (kind) => new Promise((resolve) => { waiting.push(resolve); p.stdin.write(kind + '\n'); }),
    end: () => new Promise((resolve) => { p.on('exit', resolve); p.stdin.end(); }),
  };
}

test('send on save: the switch per voucher kind comes from the service; a stopped service keeps the last answer', { skip }, async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');
  buildHost();
  const tally = session(box.env);

  assert.deepEqual(await tally.ask('sale'), ['sale', 'No', ''], 'off by default');
  const templates = sendJSON(box.env, ['call', 'GET', '/api/settings/templates']);
  const saved = sendJSON(box.env, ['call', 'POST', '/api/settings/templates',
    JSON.stringify({ ...templates.body, send_sales_on_save: true, send_journal_on_save: true })]);
  assert.equal(saved.code, 0, saved.stdout);
  for (const [kind, want] of [['sale', 'Yes'], [' Journal ', 'Yes'], ['receipt', 'No'], ['ledger', 'No'], ['', 'No']]) {
    assert.deepEqual((await tally.ask(kind)).slice(1), [want, ''], kind);
  }
  const check = await connector(box.env, ['check']);
  assert.match(check.out.trim(), /^OK: the Parlevox connector [0-9.]+ reached the Parlevox service [0-9.]+; WhatsApp is (linked|not linked yet)/);

  await svc.stop();
  const [, answer, why] = await tally.ask('sale');
  assert.equal(answer, 'Yes', 'the answer given before the stop stands');
  assert.match(why, /^Parlevox is not running on this PC\./);
  await tally.end();

  // A new Tally session that never reached the service sends nothing on save.
  const fresh = session(box.env);
  assert.deepEqual((await fresh.ask('sale')).slice(0, 2), ['sale', 'No']);
  await fresh.end();
  assert.match((await connector(box.env, ['check'])).out.trim(), /^ERROR: Parlevox is not running on this PC\./);
});
