// Payment reminders as a new user meets them: Tally (our fake, a real HTTP server) holds overdue
// bills, the user turns reminders on, triggers a scan, and the simulated WhatsApp delivers one
// statement per number, paced by the reminder cooldown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { eventually, sandbox, sendJSON, Service, svcBin } from '../lib/harness.mjs';

const fakeTallyBin = path.resolve(path.dirname(svcBin), '..', '..', 'src', 'tally', 'fake-tally');

function startFakeTally(env) {
  const proc = spawn(fakeTallyBin, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const port = new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (c) => {
      buf += c;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)).port);
    });
    proc.on('exit', (code) => reject(new Error(`fake-tally exited with ${code}`)));
  });
  return { proc, port, stop: () => proc.stdin.end() };
}

function sentLines(box) {
  const file = path.join(box.dataDir, 'simulator', 'sent.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

function call(box, method, route, body) {
  const args = ['call', method, route];
  if (body !== undefined) args.push(JSON.stringify(body));
  const r = sendJSON(box.env, args);
  assert.equal(r.code, 0, `${method} ${route}: ${r.stdout} ${r.stderr}`);
  return r.body;
}

test('reminders queue one statement per number and go out one cooldown apart', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  // Reminders go out one cooldown apart: 5 s here instead of the shipped 60 to 300 s.
  box.env.PARLEVO_REMINDER_COOLDOWN_SECONDS = '5';
  const tally = startFakeTally(box.env);
  t.after(tally.stop);
  const port = await tally.port;
  const svc = new Service(box.env);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready');

  const defaults = call(box, 'GET', '/api/reminders/config');
  assert.equal(defaults.enabled, false);
  assert.equal(defaults.tally_port, 9000);
  assert.deepEqual(call(box, 'POST', '/api/reminders/trigger'), { success: true, queued: 0 });

  const tested = call(box, 'POST', '/api/reminders/test-tally', { host: '127.0.0.1', port });
  assert.deepEqual(tested.companies, ['Acme Traders']);

  // Two numbers: Sharma Traders and Sharma & Sons share one; the Devanagari-named party has the other.
  const settings = { ...defaults, enabled: true, tally_host: '127.0.0.1', tally_port: port, excluded_parties: ['Gupta Stores'] };
  assert.deepEqual(call(box, 'POST', '/api/reminders/config', settings), { success: true });
  assert.deepEqual(call(box, 'POST', '/api/reminders/trigger'), { success: true, queued: 2 });
  assert.deepEqual(call(box, 'POST', '/api/reminders/trigger'), { success: true, queued: 0 });

  const logs = call(box, 'GET', '/api/reminders/history').logs;
  assert.deepEqual(logs.map((l) => l.party_name).sort(), ['Sharma Traders / Sharma & Sons', 'राम कुमार']);
  assert.ok(logs.every((l) => l.status === 'queued'));

  const items = call(box, 'GET', '/api/queue/list').items.filter((i) => i.voucher === 'reminder');
  assert.equal(items.length, 2);
  for (const item of items) {
    assert.equal(item.kind, 'file_with_text');
    assert.equal(path.dirname(item.file_path), path.join(box.dataDir, 'statements'));
    assert.ok(existsSync(item.file_path), item.file_path);
  }

  // The outbox spaces reminders by their cooldown (the setting's 5 s at the normal safety level).
  const sent = await eventually(() => {
    const docs = sentLines(box).filter((l) => (l.file_name ?? '').startsWith('Statement_'));
    return docs.length >= 2 ? docs : undefined;
  }, 330000, 'both statements to be sent');
  assert.deepEqual(sent.map((l) => l.to.split('@')[0]).sort(), ['919876543210', '919988776655']);
  assert.ok(sent.every((l) => l.caption.startsWith('Dear ')), JSON.stringify(sent));
  const gap = (Date.parse(sent[1].at) - Date.parse(sent[0].at)) / 1000;
  assert.ok(gap >= 5, `second reminder only ${gap} s after the first`);
});
