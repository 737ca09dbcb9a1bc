// The Windows programs under Wine, as a new user on Windows would meet them: the service in the
// foreground and as a registered service, the registry rendezvous, a voucher from the public
// documents folder, delete for everyone, and the outbox lock against a second service.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { eventually, Service, svcBin } from '../lib/harness.mjs';
import { regQuery, setServiceEnv, winBuild, winExe, winePrefix, wineSkipReason } from '../lib/wine.mjs';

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
  // A prefix whose system log gets every status report and the event log's texts (Wine traces
  // both); the service's settings are in its configuration, since it inherits no environment.
  const w = winePrefix({ systemDebug: 'trace+eventlog,trace+service' });
  t.after(w.cleanup);
  const installed = 'C:\\Program Files\\Parlevox\\parlevo-svc.exe';
  mkdirSync(path.dirname(w.host(installed)), { recursive: true });
  copyFileSync(winExe('parlevo-svc'), w.host(installed));

  const created = w.run(['sc', 'create', 'ParlevoxConnector', 'binPath=', installed, 'start=', 'demand']);
  assert.equal(created.code, 0, created.stdout + created.stderr);
  setServiceEnv(w, 'ParlevoxConnector', winEnv());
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

// Wine's service manager does not watch a service's process: one that ends without reporting
// stopped stays "running" in its books and is never started again. The service reports stopped
// (exit code 1) before it ends, and the watcher it leaves starts it again.
test('a restart asked for through the API brings the registered service back without anyone', { skip }, async (t) => {
  const w = winePrefix();
  t.after(w.cleanup);
  const installed = 'C:\\Program Files\\Parlevox\\parlevo-svc.exe';
  mkdirSync(path.dirname(w.host(installed)), { recursive: true });
  copyFileSync(winExe('parlevo-svc'), w.host(installed));
  assert.equal(w.run(['sc', 'create', 'ParlevoxConnector', 'binPath=', installed, 'start=', 'demand']).code, 0);
  setServiceEnv(w, 'ParlevoxConnector', winEnv());
  assert.equal(w.run(['sc', 'start', 'ParlevoxConnector']).code, 0);
  const state = () => w.run(['sc', 'query', 'ParlevoxConnector']).stdout;
  const call = (method, route) => {
    const r = w.run([winExe('parlevo-send'), 'call', method, route]);
    try { return r.code === 0 ? JSON.parse(r.stdout) : undefined; } catch { return undefined; }
  };
  await eventually(() => /STATE\s*:\s*4\s+RUNNING/.test(state()) && call('GET', '/api/health'), 60000, 'RUNNING');
  // The settings in the service's configuration reached it: the simulator links by itself.
  await eventually(() => call('GET', '/api/status')?.state === 'connected', 60000, 'the simulator linked');

  const asked = Date.now();
  const reply = call('POST', '/api/service/restart');
  assert.equal(reply?.success, true, JSON.stringify(reply));
  // The process that answered has been up since before the request; one that began after it
  // answers with an uptime shorter than the time since (the old one never could).
  const back = await eventually(() => {
    const h = call('GET', '/api/health');
    return h && h.uptime_sec < (Date.now() - asked) / 1000 - 1 ? h : undefined;
  }, 90000, 'the service answering again from a new process');
  assert.match(state(), /STATE\s*:\s*4\s+RUNNING/);
  await eventually(() => call('GET', '/api/status')?.state === 'connected', 60000, 'the simulator linked again');
});

// The installed layout (the package stage of scripts/build-windows.sh): the service finds the
// statement fonts beside itself there.
const pkgDir = path.join(winBuild, 'package');
const fakeTallyBin = path.resolve(path.dirname(svcBin), '..', '..', 'src', 'tally', 'fake-tally');
const skipInstalled = skip || (existsSync(path.join(pkgDir, 'fonts', 'NotoSansDevanagari-Regular.ttf')) ? false
  : `no package stage in ${pkgDir} (scripts/build-windows.sh)`) || (existsSync(fakeTallyBin) ? false : 'no fake-tally (scripts/build.sh)');

test('installed under Wine: a Tally folder in Devanagari is patched, and a statement in Devanagari is drawn with the fonts beside the service', { skip: skipInstalled }, async (t) => {
  // Non-ASCII names cross from here into Wine as UTF-8.
  const env = { ...wine.env, LC_ALL: 'C.UTF-8', ...winEnv() };
  delete env.PARLEVO_REGISTRY_DIR;
  const programDir = 'C:\\Program Files\\Parlevox';
  mkdirSync(wine.host(programDir), { recursive: true });
  for (const f of ['parlevo-svc.exe', 'parlevo-send.exe']) copyFileSync(path.join(pkgDir, f), path.join(wine.host(programDir), f));
  for (const d of ['TDL', 'fonts']) cpSync(path.join(pkgDir, d), path.join(wine.host(programDir), d), { recursive: true });

  const tallyWin = 'C:\\टैली प्राइम';
  mkdirSync(wine.host(tallyWin), { recursive: true });
  writeFileSync(path.join(wine.host(tallyWin), 'tally.exe'), 'MZ');
  writeFileSync(path.join(wine.host(tallyWin), 'tally.ini'), '[TALLY]\r\nUser TDL=No\r\n');

  const tally = spawn(fakeTallyBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => tally.stdin.end());
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    tally.stdout.on('data', (c) => {
      buf += c;
      if (buf.includes('\n')) resolve(JSON.parse(buf.slice(0, buf.indexOf('\n'))).port);
    });
    tally.on('exit', (code) => reject(new Error(`fake-tally exited with ${code}`)));
  });

  const svc = new Service({ ...env, PARLEVO_TALLY_DIR: tallyWin }, ['--debug'],
    path.join(wine.host(programDir), 'parlevo-svc.exe'), ['wine']);
  t.after(() => svc.stop());
  await svc.waitForMsg('service ready', 120000);
  const ini = await eventually(() => {
    const text = readFileSync(path.join(wine.host(tallyWin), 'tally.ini'), 'utf8');
    return text.includes('Parlevox.tdl') ? text : undefined;
  }, 60000, 'tally.ini in the Devanagari folder patched by the self-heal');
  assert.match(ini, /TDL = C:\\Program Files\\Parlevox\\TDL\\Parlevox\.tdl\r\n/);

  const call = (method, route, body) => {
    const r = wine.run([path.join(wine.host(programDir), 'parlevo-send.exe'), 'call', method, route,
      ...(body === undefined ? [] : [JSON.stringify(body)])], { LC_ALL: 'C.UTF-8' });
    assert.equal(r.code, 0, `${method} ${route}: ${r.stdout} ${r.stderr}`);
    return JSON.parse(r.stdout);
  };
  const defaults = call('GET', '/api/reminders/config');
  assert.deepEqual(call('POST', '/api/reminders/config', { ...defaults, enabled: true, tally_host: '127.0.0.1', tally_port: port,
    excluded_parties: ['Gupta Stores'] }), { success: true });
  assert.deepEqual(call('POST', '/api/reminders/trigger'), { success: true, queued: 2 });

  const statements = wine.host('C:\\ProgramData\\Parlevox\\statements');
  const pdfs = readdirSync(statements).filter((f) => f.endsWith('.pdf')).map((f) => path.join(statements, f));
  assert.equal(pdfs.length, 2, pdfs.join('\n'));
  const fonts = pdfs.map((f) => spawnSync('pdffonts', [f], { encoding: 'utf8' }).stdout).join('\n');
  assert.match(fonts, /NotoSansDevanagari/, fonts);
  // Pages a person can look at: PARLEVO_E2E_SHOTS keeps them.
  const shots = process.env.PARLEVO_E2E_SHOTS ?? path.join(wine.dir, 'shots');
  mkdirSync(shots, { recursive: true });
  for (const [i, f] of pdfs.entries()) {
    const r = spawnSync('pdftoppm', ['-png', '-r', '70', '-f', '1', '-l', '1', f, path.join(shots, `windows-statement-${i}`)], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
  const pngs = readdirSync(shots).filter((f) => f.startsWith('windows-statement-') && f.endsWith('.png'));
  assert.equal(pngs.length, 2);
  for (const p of pngs) assert.ok(statSync(path.join(shots, p)).size > 10000, p);
});
