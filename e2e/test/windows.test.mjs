// The Windows programs under Wine, as a new user on Windows would meet them: the service in the
// foreground and as a registered service, the registry rendezvous, a voucher from the public
// documents folder, delete for everyone, and the outbox lock against a second service.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { eventually, Service } from '../lib/harness.mjs';
import { regQuery, winExe, winePrefix, wineSkipReason } from '../lib/wine.mjs';

const skip = wineSkipReason('parlevo-svc', 'parlevo-send') || false;
// Each test has a Wine prefix of its own: its own registry and its own C:\ProgramData, which is
// where the service keeps its data (Wine sets ProgramData itself, whatever the host's value).
let wine;
beforeEach(() => { if (!skip) wine = winePrefix({ systemEnv: winEnv() }); });
afterEach(() => { wine?.cleanup(); wine = undefined; });
const dataDirWin = 'C:\\ProgramData\\Parlevox';

// The settings every run gets: the simulated WhatsApp and no outside address.
function winEnv() {
  return {
    PARLEVO_WHATSAPP: 'simulator',
    PARLEVO_SIM_PAIR_SECONDS: '1',
    PARLEVO_INTERNET_PROBE: '127.0.0.1:9',
  };
}

function startService(extra, args = ['--debug']) {
  const env = { ...wine.env, ...extra };
  delete env.PARLEVO_REGISTRY_DIR;  // the POSIX registry's setting; Windows has the real one
  return new Service(env, args, winExe('parlevo-svc'), ['wine']);
}

function sendExe(extra, args) {
  const r = wine.run([winExe('parlevo-send'), ...args], extra);
  let body;
  try { body = JSON.parse(r.stdout); } catch { body = undefined; }
  return { ...r, body };
}

function sentLines(dataDir) {
  const file = path.join(dataDir, 'simulator', 'sent.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

test('the service under Wine: registry rendezvous, a voucher from the public folder, delete for everyone, Ctrl+C', { skip }, async (t) => {
  const extra = winEnv();
  const dataDir = wine.host(dataDirWin);
  const svc = startService(extra);
  t.after(() => svc.stop());
  const ready = await svc.waitForMsg('service ready', 90000);
  assert.equal(ready.data_dir, dataDirWin);
  assert.ok(existsSync(path.join(dataDir, 'outbox.db')));

  const reg = regQuery(wine, 'HKLM\\SOFTWARE\\Parlevox');
  assert.equal(Number(reg.Port), ready.loopback_port, JSON.stringify(reg));
  assert.equal(reg.Version, '1.0.32');
  assert.match(reg.Secret ?? '', /^\S{32,}$/);

  const templates = sendExe(extra, ['call', 'GET', '/api/settings/templates']);
  assert.equal(templates.code, 0, templates.stderr + templates.stdout);
  const saved = sendExe(extra, ['call', 'POST', '/api/settings/templates',
    JSON.stringify({ ...templates.body, success: undefined, send_sales_msg: true })]);
  assert.equal(saved.code, 0, saved.stdout);

  // A party name in Devanagari, as Tally's export names the file.
  const publicName = 'C:\\Users\\Public\\Parlevox\\बिल 42.pdf';
  mkdirSync(path.dirname(wine.host(publicName)), { recursive: true });
  writeFileSync(wine.host(publicName), '%PDF-1.4\n% a tiny stand-in invoice\n');
  const elsewhere = 'C:\\Invoices\\kept.pdf';
  mkdirSync(path.dirname(wine.host(elsewhere)), { recursive: true });
  writeFileSync(wine.host(elsewhere), '%PDF-1.4\n% kept\n');

  const ids = [];
  for (const file of [publicName, elsewhere]) {
    const reply = sendExe(extra, ['voucher', '--to', '98765 43210', '--type', 'sale', '--path', file,
      '--message', '__TEMPLATE__[PartyName]Acme[Amount]1,250.00']);
    assert.equal(reply.code, 0, reply.stderr + reply.stdout);
    assert.equal(reply.body.success, true);
    ids.push(reply.body.message_id);
  }
  const docs = await eventually(() => {
    const d = sentLines(dataDir).filter((l) => l.kind !== 'revoke');
    return d.length === 2 ? d : undefined;
  }, 120000, 'both documents in sent.jsonl');
  assert.ok(JSON.stringify(docs).includes('बिल 42.pdf'), JSON.stringify(docs));

  for (const id of ids) {
    const del = sendExe(extra, ['call', 'POST', `/api/queue/item/${id}/delete`]);
    assert.equal(del.code, 0, del.stdout);
    assert.equal(del.body.success, true);
  }
  assert.ok(!existsSync(wine.host(publicName)), 'the public folder copy is removed');
  assert.ok(existsSync(wine.host(elsewhere)), 'a document elsewhere is kept');

  const exit = await svc.stop('SIGINT', 30000);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.ok(svc.lines.some((l) => l.msg === 'shutdown complete'));
});

test('delete for everyone does not follow a link planted in the public folder', { skip }, async (t) => {
  const extra = winEnv();
  const svc = startService(extra);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready', 90000);
  // The victim lies outside; a folder link inside the public folder leads to it. Wine keeps
  // such a link as a link of the host's file system.
  const victim = wine.host('C:\\Secrets\\ledger.pdf');
  mkdirSync(path.dirname(victim), { recursive: true });
  writeFileSync(victim, '%PDF-1.4\n% not ours\n');
  mkdirSync(wine.host('C:\\Users\\Public\\Parlevox'), { recursive: true });
  symlinkSync(path.dirname(victim), wine.host('C:\\Users\\Public\\Parlevox\\planted'));
  const reply = sendExe(extra, ['file', '--to', '9876543210', '--path', 'C:\\Users\\Public\\Parlevox\\planted\\ledger.pdf']);
  assert.equal(reply.code, 0, reply.stderr + reply.stdout);
  const id = reply.body.message_id;
  await eventually(() => sendExe(extra, ['call', 'GET', `/api/queue/item/${id}`]).body?.status === 'sent', 120000, 'the item to be sent');
  const del = sendExe(extra, ['call', 'POST', `/api/queue/item/${id}/delete`]);
  assert.equal(del.body?.success, true, del.stdout);
  assert.ok(existsSync(victim), 'the file behind the link is kept');
});

test('a second service on the same data folder fails on the outbox lock', { skip }, async (t) => {
  const extra = winEnv();
  const first = startService(extra);
  t.after(() => first.stop());
  await first.waitForMsg('service ready', 90000);
  const second = startService(extra);
  const exit = await second.exited;
  assert.equal(exit.code, 1);
  assert.match(second.stderr, /parlevo-svc: open outbox: outbox: open: /);
});

test('registered with the service manager: start pending, running, stop pending, stopped with exit code 0, the event-log texts', { skip }, async (t) => {
  // A prefix whose service manager starts with the settings the service must see, and whose
  // system log gets every status report and the event log's texts (Wine traces both).
  const w = winePrefix({ systemDebug: 'trace+eventlog,trace+service', systemEnv: winEnv() });
  t.after(w.cleanup);
  const installed = 'C:\\Program Files\\Parlevox\\parlevo-svc.exe';
  mkdirSync(path.dirname(w.host(installed)), { recursive: true });
  copyFileSync(winExe('parlevo-svc'), w.host(installed));

  const created = w.run(['sc', 'create', 'ParlevoxConnector', 'binPath=', installed, 'start=', 'demand']);
  assert.equal(created.code, 0, created.stdout + created.stderr);
  const started = w.run(['sc', 'start', 'ParlevoxConnector']);
  assert.equal(started.code, 0, started.stdout + started.stderr);

  const state = () => w.run(['sc', 'query', 'ParlevoxConnector']).stdout;
  await eventually(() => /STATE\s*:\s*4\s+RUNNING/.test(state()), 60000, 'RUNNING');
  const reg = await eventually(() => {
    const r = regQuery(w, 'HKLM\\SOFTWARE\\Parlevox');
    return r.Port ? r : undefined;
  }, 60000, 'the rendezvous in the registry');
  const health = w.run([winExe('parlevo-send'), 'call', 'GET', '/api/health']);
  assert.equal(health.code, 0, health.stdout + health.stderr);
  assert.equal(JSON.parse(health.stdout).version, reg.Version);

  const stopped = w.run(['sc', 'stop', 'ParlevoxConnector']);
  assert.equal(stopped.code, 0, stopped.stdout + stopped.stderr);
  const final = await eventually(() => {
    const s = state();
    return /STATE\s*:\s*1\s+STOPPED/.test(s) ? s : undefined;
  }, 60000, 'STOPPED');
  assert.match(final, /WIN32_EXIT_CODE\s*:\s*0\b/);

  const events = readFileSync(w.systemLog, 'utf8');
  // Our own process's reports (type 0x10, a program of its own): state and accepted controls.
  const reports = [...events.matchAll(/trace:service:SetServiceStatus \S+ 0x10 (0x\w+) (\w+) /g)].map((m) => [m[1], m[2]]);
  assert.deepEqual(reports, [['0x2', '0'], ['0x4', '0x5'], ['0x3', '0'], ['0x1', '0']], events.split('\n').filter((l) => /SetServiceStatus|ReportEvent|parlevo/i.test(l)).join('\n').slice(-3000));
  assert.match(events, /ReportEventW L"ParlevoxConnector started"/);
  assert.match(events, /ReportEventW L"ParlevoxConnector stop requested \(cmd=1\)"/);
  assert.doesNotMatch(events, /shutdown timed out after 15s/);
  assert.doesNotMatch(events, /exited with error|app exited unexpectedly/);
});
