// The service's self-heal of the Tally side, with the program copied into a folder of its own
// beside its TDL folder, as the installer lays it out, and a fake Tally installation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { sandbox, sendJSON, Service, svcBin } from '../lib/harness.mjs';

const userIni = '[TALLY]\r\n;; mine\r\nUser TDL=Yes\r\nTDL=D:\\Addons\\Some.tdl\r\nData=C:\\Users\\Public\\TallyPrime\\data\r\nLoad=10000\r\n';

// Program folder with parlevo-svc and TDL/; returns the program's path and the TDL folder.
function installProgram(dir, tdlNames = ['Parlevox.tdl']) {
  const bin = path.join(dir, 'Parlevox');
  const tdl = path.join(bin, 'TDL');
  mkdirSync(tdl, { recursive: true });
  for (const name of tdlNames) writeFileSync(path.join(tdl, name), '[#Menu: Gateway of Tally]\n');
  const exe = path.join(bin, 'parlevo-svc');
  copyFileSync(svcBin, exe);
  chmodSync(exe, 0o755);
  return { exe, tdl };
}

function fakeTally(dir, ini = userIni) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'tally.exe'), 'MZ');
  if (ini !== null) writeFileSync(path.join(dir, 'tally.ini'), ini);
  return dir;
}

function utf16le(text) {
  return Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')]);
}

const crashLog = [
  '- - - - - - * E R R O R * - - - - - - - - -',
  '16-09-2026 18:32:32, PID: 7928',
  'Error in TDL.',
  "'Collection:Day Book'",
  'Could not find description!',
  '',
].join('\r\n');

const count = (svc, msg) => svc.lines.filter((l) => l.msg === msg).length;

test('self-heal re-patches a tally.ini that lost our lines and reports the TDL crash', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const tallyDir = fakeTally(path.join(box.dir, 'Tally Prime'));
  const ini = path.join(tallyDir, 'tally.ini');
  const { exe, tdl } = installProgram(box.dir);
  const svc = new Service({ ...box.env, PARLEVO_TALLY_DIR: tallyDir, PARLEVO_SELF_HEAL_SECONDS: '1' }, [], exe);
  t.after(() => svc.stop());

  const patched = await svc.waitForMsg('self-heal: patched tally.ini');
  assert.equal(patched.level, 'INFO');
  assert.equal(patched.ini, ini);
  const ours = `TDL = ${path.join(tdl, 'Parlevox.tdl')}\r\n`;
  assert.equal(readFileSync(ini, 'utf8'), `${userIni}\r\n;; Added by Parlevox installer \u2014 safe to remove\r\n${ours}`);
  assert.equal(readFileSync(`${ini}.bak`, 'utf8'), userIni);

  // The user (or another program) rewrites tally.ini without our lines: the next round restores them.
  writeFileSync(ini, userIni);
  await svc.waitFor(() => count(svc, 'self-heal: patched tally.ini') >= 2, 20000, 'second patch');
  assert.ok(readFileSync(ini, 'utf8').endsWith(ours));

  // Tally crashed on a TDL that refers to an undefined symbol.
  writeFileSync(path.join(tallyDir, 'tallyerr.log'), utf16le(`Tally log\r\n${crashLog}`));
  const msg = 'tdl-diag: a loaded TDL references an undefined symbol; this crashes TallyPrime with an access violation';
  const report = await svc.waitForMsg(msg);
  assert.deepEqual(Object.keys(report), ['time', 'level', 'msg', 'symbol', 'detail', 'when', 'pid', 'loaded_tdls', 'action']);
  assert.equal(report.level, 'ERROR');
  assert.equal(report.symbol, 'Collection:Day Book');
  assert.equal(report.detail, 'Could not find description!');
  assert.equal(report.when, '16-09-2026 18:32:32');
  assert.equal(report.pid, 7928);
  assert.deepEqual(report.loaded_tdls, ['D:\\Addons\\Some.tdl', path.join(tdl, 'Parlevox.tdl')]);
  assert.equal(report.action, 'fix or remove the TDL defining that symbol, then restart Tally');
  // Reported again every round while it stays the last fatal entry; the log is never changed.
  await svc.waitFor(() => count(svc, msg) >= 2, 20000, 'second report');
  assert.deepEqual(readFileSync(path.join(tallyDir, 'tallyerr.log')), utf16le(`Tally log\r\n${crashLog}`));

  const exit = await svc.stop();
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.equal(count(svc, 'self-heal: patched tally.ini'), 2);
});

test('self-heal logs bad Tally files and goes on with the other installation', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const pf = path.join(box.dir, 'Program Files');
  const pf86 = path.join(box.dir, 'Program Files (x86)');
  const broken = fakeTally(path.join(pf, 'TallyPrime'), null);
  mkdirSync(path.join(broken, 'tally.ini'));  // a folder where the file should be
  const good = fakeTally(path.join(pf86, 'TallyPrime'));
  const noise = Buffer.alloc(64 * 1024);
  for (let i = 0; i < noise.length; i++) noise[i] = (i * 7919 + 13) & 0xff;
  writeFileSync(path.join(good, 'tallyerr.log'), noise);
  const { exe } = installProgram(box.dir);
  const env = { ...box.env, ProgramFiles: pf, 'ProgramFiles(x86)': pf86, PARLEVO_SELF_HEAL_SECONDS: '1' };
  delete env.PARLEVO_TALLY_DIR;
  delete env.ProgramW6432;
  const svc = new Service(env, [], exe);
  t.after(() => svc.stop());

  const warn = await svc.waitForMsg('self-heal: patch tally.ini');
  assert.equal(warn.level, 'WARN');
  assert.equal(warn.ini, path.join(broken, 'tally.ini'));
  assert.equal(warn.err, `read ${path.join(broken, 'tally.ini')}: is a folder, not a file`);
  await svc.waitFor(() => count(svc, 'self-heal: patch tally.ini') >= 2, 20000, 'second round');
  assert.equal(count(svc, 'self-heal: patched tally.ini'), 1);
  assert.ok(readFileSync(path.join(good, 'tally.ini'), 'utf8').includes('Parlevox.tdl'));
  assert.ok(!svc.lines.some((l) => l.msg.startsWith('tdl-diag')), 'random bytes are no crash report');
  const exit = await svc.stop();
  assert.equal(exit.code, 0);
});

test('without TDL files beside the program no tally.ini is touched', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const tallyDir = fakeTally(path.join(box.dir, 'TallyPrime'));
  const { exe, tdl } = installProgram(box.dir, ['readme.txt']);
  const svc = new Service({ ...box.env, PARLEVO_TALLY_DIR: tallyDir, PARLEVO_SELF_HEAL_SECONDS: '1' }, [], exe);
  t.after(() => svc.stop());
  const warn = await svc.waitForMsg('self-heal: no TDL files alongside binary');
  assert.equal(warn.dir, tdl);
  assert.equal(readFileSync(path.join(tallyDir, 'tally.ini'), 'utf8'), userIni);
  await svc.stop();
});

test('self-heal stops patching when the newest TDL crash involves our TDL, until the user asks', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const tallyDir = fakeTally(path.join(box.dir, 'Tally Prime'));
  const ini = path.join(tallyDir, 'tally.ini');
  const { exe, tdl } = installProgram(box.dir);
  writeFileSync(path.join(tdl, 'Parlevox.tdl'), '[Function: ParlevoxSendVoucher]\n  01: Call: Parlevox Export Path\n');
  const svc = new Service({ ...box.env, PARLEVO_TALLY_DIR: tallyDir, PARLEVO_SELF_HEAL_SECONDS: '1' }, [], exe);
  t.after(() => svc.stop());
  await svc.waitForMsg('self-heal: patched tally.ini');

  // TallyPrime crashed on our TDL; the user took our lines out of tally.ini to get Tally going.
  const ours = crashLog.replace('Collection:Day Book', 'COM Interface:Parlevox Export Path');
  writeFileSync(path.join(tallyDir, 'tallyerr.log'), utf16le(`Tally log\r\n${ours}`));
  const paused = await svc.waitForMsg('self-heal: not patching tally.ini: the newest fatal error in tallyerr.log involves our TDL; tally.ini is not patched again until our TDL files change or you ask for it');
  assert.equal(paused.level, 'WARN');
  assert.equal(paused.symbol, 'COM Interface:Parlevox Export Path');
  writeFileSync(ini, userIni);
  await svc.waitFor(() => count(svc, 'tdl-diag: a loaded TDL references an undefined symbol; this crashes TallyPrime with an access violation') >= 3, 20000, 'rounds');
  assert.equal(readFileSync(ini, 'utf8'), userIni);
  const guard = sendJSON(box.env, ['call', 'GET', '/api/tally/ini-guard']);
  assert.equal(guard.code, 0, guard.stderr);
  assert.equal(guard.body.paused, true);
  assert.equal(guard.body.installs[0].ini, ini);

  // The user asks from the dashboard: our lines come back, and the same crash does not stop them.
  const resumed = sendJSON(box.env, ['call', 'POST', '/api/tally/ini-guard/resume', '{}']);
  assert.deepEqual(resumed.body, { success: true });
  await svc.waitFor(() => count(svc, 'self-heal: patched tally.ini') >= 2, 20000, 'patched again');
  assert.ok(readFileSync(ini, 'utf8').includes('Parlevox.tdl'));
  assert.equal(sendJSON(box.env, ['call', 'GET', '/api/tally/ini-guard']).body.paused, false);
  assert.equal(count(svc, paused.msg), 1);
  const exit = await svc.stop();
  assert.equal(exit.code, 0);
});
