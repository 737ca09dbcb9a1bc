// The Windows Installer package: built by wixl from stand-in programs and checked table by table
// with msiinfo; and, where Wine and the Windows build are present, installed and removed in a
// fresh Wine prefix with a fake Tally installation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildMsi = path.join(root, 'packaging', 'windows', 'build-msi.sh');
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const programs = ['parlevo-svc.exe', 'parlevo-tray.exe', 'parlevo-updater.exe', 'parlevo-installer-helper.exe'];
const clsidKey = 'CLSID\\{3C9F0E2D-B4E5-4A3C-0D8F-2345678901BC}';
// The runtime's files in a stand-in bridge: what build-msi.sh insists on, and a nested module.
const runtimeFiles = ['node.exe', 'LICENSE-node.txt', 'THIRD-PARTY-NOTICES.txt', 'wa-bridge/package.json',
  'wa-bridge/LICENSE', 'wa-bridge/src/bridge.mjs', 'wa-bridge/node_modules/pino/package.json'];
const fonts = ['NotoSans-Regular.ttf', 'NotoSans-Bold.ttf', 'NotoSans-Italic.ttf',
  ...['Devanagari', 'Bengali', 'Gurmukhi', 'Gujarati', 'Oriya', 'Tamil', 'Telugu', 'Kannada', 'Malayalam']
    .flatMap((s) => [`NotoSans${s}-Regular.ttf`, `NotoSans${s}-Bold.ttf`]),
  'OFL.txt'];

const skipTables = have('wixl') && have('msiinfo') ? false : 'wixl and msiinfo are not installed (apt-get install wixl msitools)';
if (skipTables) console.log(`# package tests skipped: ${skipTables}`);

// A BINDIR as the Windows build lays it out: the programs (stand-ins unless given), the
// connector and the TDL folder.
function stageBin(dir, from) {
  mkdirSync(path.join(dir, 'TDL'), { recursive: true });
  for (const p of programs) {
    if (from) copyFileSync(path.join(from, p), path.join(dir, p));
    else writeFileSync(path.join(dir, p), `MZ stand-in for ${p}\n`);
  }
  if (from && existsSync(path.join(from, 'Parlevoxsender.dll'))) {
    copyFileSync(path.join(from, 'Parlevoxsender.dll'), path.join(dir, 'Parlevoxsender.dll'));
  } else if (have('mcs')) {
    const r = spawnSync(path.join(root, 'addon', 'connector', 'build.sh'), [dir], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  } else {
    writeFileSync(path.join(dir, 'Parlevoxsender.dll'), 'MZ stand-in connector\n');
  }
  // As scripts/build-windows.sh does: the TDL files only, not the folder's .gitattributes.
  for (const f of readdirSync(path.join(root, 'addon', 'tdl')).filter((n) => n.endsWith('.tdl'))) {
    copyFileSync(path.join(root, 'addon', 'tdl', f), path.join(dir, 'TDL', f));
  }
  // The WhatsApp runtime as stage-bridge.sh lays it out, in small.
  if (from && existsSync(path.join(from, 'node.exe'))) {
    for (const f of ['node.exe', 'LICENSE-node.txt', 'THIRD-PARTY-NOTICES.txt']) copyFileSync(path.join(from, f), path.join(dir, f));
    cpSync(path.join(from, 'wa-bridge'), path.join(dir, 'wa-bridge'), { recursive: true });
  } else {
    for (const f of runtimeFiles) {
      mkdirSync(path.dirname(path.join(dir, f)), { recursive: true });
      writeFileSync(path.join(dir, f), `stand-in for ${f}\n`);
    }
  }
  // The statement fonts: the build's own when it has them, else stand-ins.
  mkdirSync(path.join(dir, 'fonts'), { recursive: true });
  for (const f of fonts) {
    const built = from && path.join(from, 'fonts', f);
    if (built && existsSync(built)) copyFileSync(built, path.join(dir, 'fonts', f));
    else writeFileSync(path.join(dir, 'fonts', f), `stand-in for ${f}\n`);
  }
  return dir;
}

// msiinfo export of one table as objects keyed by the column names.
function table(msi, name) {
  const r = spawnSync('msiinfo', ['export', msi, name], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split(/\r?\n/).filter(Boolean);
  const cols = lines[0].split('\t');
  return lines.slice(3).map((l) => Object.fromEntries(l.split('\t').map((v, i) => [cols[i], v])));
}

test('wixl builds the package with the programs, the service, the registrations and the custom actions', { skip: skipTables }, (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'parlevo-msi-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const bin = stageBin(path.join(dir, 'bin'));
  const msi = path.join(dir, 'Parlevox.msi');
  const r = spawnSync(buildMsi, [bin, msi, '7.8.9'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr + r.stdout);

  const prop = Object.fromEntries(table(msi, 'Property').map((p) => [p.Property, p.Value]));
  assert.equal(prop.ProductVersion, '7.8.9');
  assert.equal(prop.ProductName, 'Parlevox');
  assert.equal(prop.ALLUSERS, '1');

  const dirs = Object.fromEntries(table(msi, 'Directory').map((d) => [d.Directory, d]));
  assert.deepEqual([dirs.INSTALLDIR.Directory_Parent, dirs.INSTALLDIR.DefaultDir], ['ProgramFiles64Folder', 'Parlevox']);
  assert.deepEqual([dirs.TDLDIR.Directory_Parent, dirs.TDLDIR.DefaultDir], ['INSTALLDIR', 'TDL']);
  assert.deepEqual([dirs.FONTSDIR.Directory_Parent, dirs.FONTSDIR.DefaultDir], ['INSTALLDIR', 'fonts']);
  const comps = Object.fromEntries(table(msi, 'Component').map((c) => [c.Component, c]));
  // Each file with its folder's path below Program Files\Parlevox.
  // ("." is the parent folder itself, as wixl-heat names the bridge's top folder.)
  const dirPath = (id) => (id === 'INSTALLDIR' ? ''
    : dirPath(dirs[id].Directory_Parent) + (dirs[id].DefaultDir === '.' ? '' : `${dirs[id].DefaultDir}\\`));
  const files = table(msi, 'File').map((f) => [dirPath(comps[f.Component_].Directory_) + f.FileName, comps[f.Component_]]);
  assert.deepEqual(files.map(([f]) => f).sort(), [
    ...programs, 'TDL\\Parlevox.tdl', 'Parlevoxsender.dll',
    ...runtimeFiles.map((f) => f.replaceAll('/', '\\')), ...fonts.map((f) => `fonts\\${f}`),
  ].sort());
  // Every file of the bridge is a 64-bit component of its own, so an upgrade can replace any one.
  const bridgeComps = files.filter(([f]) => f.startsWith('wa-bridge\\')).map(([, c]) => c);
  assert.equal(new Set(bridgeComps.map((c) => c.Component)).size, 4);
  for (const c of bridgeComps) assert.equal(Number(c.Attributes) & 256, 256, c.Component);
  // Their GUIDs follow from the installed path: a second build gives the same ones.
  const again = path.join(dir, 'again.msi');
  assert.equal(spawnSync(buildMsi, [bin, again, '7.8.10'], { encoding: 'utf8' }).status, 0);
  const guids = (m) => Object.fromEntries(table(m, 'Component').map((c) => [c.Component, c.ComponentId]));
  assert.deepEqual(guids(again), guids(msi));

  const [svc] = table(msi, 'ServiceInstall');
  assert.deepEqual([svc.Name, svc.StartType, svc.ServiceType, svc.StartName, comps[svc.Component_].KeyPath],
    ['ParlevoxConnector', '2', '16', 'LocalSystem', 'parlevo_svc.exe']);
  const [ctl] = table(msi, 'ServiceControl');
  // Start on install (1), stop on install and removal (2 | 32), delete on removal (128).
  assert.deepEqual([ctl.Name, Number(ctl.Event), ctl.Wait], ['ParlevoxConnector', 1 | 2 | 32 | 128, '1']);

  const reg = table(msi, 'Registry');
  const value = (root, key, name, bits64) => reg.filter((v) => v.Root === root && v.Key === key && v.Name === name &&
    (Number(comps[v.Component_].Attributes) & 256) === (bits64 ? 256 : 0)).map((v) => v.Value);
  assert.deepEqual(value('1', 'Software\\Microsoft\\Windows\\CurrentVersion\\Run', 'Parlevox', true), ['"[#parlevo_tray.exe]"']);
  for (const bits64 of [true, false]) {
    assert.deepEqual(value('0', `${clsidKey}\\InprocServer32`, 'ThreadingModel', bits64), ['Apartment']);
    assert.deepEqual(value('0', `${clsidKey}\\InprocServer32`, 'CodeBase', bits64), ['file:///[#Parlevoxsender.dll]']);
    assert.deepEqual(value('0', `${clsidKey}\\InprocServer32`, 'Assembly', bits64),
      ['Parlevoxsender, Version=7.8.9.0, Culture=neutral, PublicKeyToken=null']);
    assert.deepEqual(value('0', 'Parlevoxsender.Connector\\CLSID', '', bits64), ['{3C9F0E2D-B4E5-4A3C-0D8F-2345678901BC}']);
  }

  const ca = Object.fromEntries(table(msi, 'CustomAction').map((a) => [a.Action, a]));
  for (const [id, verb] of [['PatchTallyIni', 'patch-tally-ini'], ['UnpatchTallyIni', 'unpatch-tally-ini']]) {
    assert.equal(ca[id].Source, 'parlevo_installer_helper.exe');
    assert.equal(ca[id].Target, `${verb} --tdl-dir "[INSTALLDIR]TDL"`);
    // An exe from an installed file (18), exit status ignored (64), deferred (1024), as LocalSystem (2048).
    assert.equal(Number(ca[id].Type), 18 | 64 | 1024 | 2048);
  }
  // The rendezvous key goes on removal only (reg.exe by name: 50, ignored, deferred, as LocalSystem).
  assert.deepEqual([ca.RemoveRendezvous.Source, ca.RemoveRendezvous.Target, Number(ca.RemoveRendezvous.Type)],
    ['REGEXE', 'delete HKLM\\SOFTWARE\\Parlevox /f /reg:64', 50 | 64 | 1024 | 2048]);
  assert.equal(prop.REGEXE, 'reg.exe');
  assert.equal(ca.ConfigureService.Target, 'configure-service --program "[#parlevo_svc.exe]"');
  assert.equal(ca.RemoveFirewallRules.Target, 'remove-firewall-rules');
  for (const id of ['ConfigureService', 'RemoveFirewallRules']) {
    assert.equal(ca[id].Source, 'parlevo_installer_helper.exe');
    assert.equal(Number(ca[id].Type), 18 | 64 | 1024 | 2048);
  }
  const seq = Object.fromEntries(table(msi, 'InstallExecuteSequence').map((s) => [s.Action, s]));
  const at = (a) => Number(seq[a].Sequence);
  // The service's recovery, start right and firewall rules are set once it exists and before it
  // starts; the rules go with the program.
  assert.equal(seq.ConfigureService.Condition, 'NOT REMOVE');
  assert.ok(at('InstallServices') < at('ConfigureService') && at('ConfigureService') < at('StartServices'));
  assert.equal(seq.RemoveFirewallRules.Condition, 'REMOVE="ALL"');
  assert.ok(at('StopServices') < at('RemoveFirewallRules') && at('RemoveFirewallRules') < at('RemoveFiles'));
  assert.equal(seq.PatchTallyIni.Condition, 'NOT REMOVE');
  assert.equal(seq.UnpatchTallyIni.Condition, 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE');
  assert.equal(seq.RemoveRendezvous.Condition, 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE');
  assert.ok(at('DeleteServices') < at('RemoveRendezvous') && at('RemoveRendezvous') < at('InstallFinalize'));
  assert.ok(at('InstallFiles') < at('PatchTallyIni') && at('PatchTallyIni') < at('StartServices'));
  assert.ok(at('DeleteServices') < at('UnpatchTallyIni') && at('UnpatchTallyIni') < at('RemoveFiles'));
  assert.ok(at('InstallInitialize') < at('UnpatchTallyIni') && at('PatchTallyIni') < at('InstallFinalize'));
  assert.ok(at('RemoveExistingProducts') < at('InstallInitialize'), 'the old version goes first on an upgrade');
});

test('build-msi.sh refuses a bad version, a missing program and a package without the WhatsApp runtime', { skip: skipTables }, (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'parlevo-msi-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const bin = stageBin(path.join(dir, 'bin'));
  const r = spawnSync(buildMsi, [bin, path.join(dir, 'a.msi'), '1.0'], { encoding: 'utf8' });
  assert.equal(r.status, 2);
  assert.match(r.stderr, /VERSION must be x\.y\.z, got "1\.0"/);
  for (const missing of ['parlevo-updater.exe', 'node.exe', 'wa-bridge/src/bridge.mjs']) {
    const one = stageBin(path.join(dir, missing.replace(/\W/g, '_')));
    rmSync(path.join(one, missing));
    const out = path.join(dir, 'a.msi');
    const refused = spawnSync(buildMsi, [one, out, '1.0.0'], { encoding: 'utf8' });
    assert.equal(refused.status, 1, missing);
    assert.ok(refused.stderr.includes(`${missing} is missing`), refused.stderr);
    assert.equal(existsSync(out), false, missing);
  }
});

// Wine: the package installed into a fresh prefix and removed again. The first test uses
// stand-in programs built with MinGW, so that the package's own work (files, service, registry,
// the custom actions' command lines) is checked before the Windows build exists; the second
// runs the real programs and watches tally.ini of a fake Tally installation.
const mingw = 'x86_64-w64-mingw32-gcc';
const skipWine = skipTables || (have('wine') ? false : 'wine is not installed');
const skipStandins = skipWine || (have(mingw) ? false : `${mingw} is not installed`);
const winBuild = path.join(root, process.env.PARLEVO_WINDOWS_BUILD_DIR ?? 'build-windows', 'package');
const skipReal = skipWine ||
  (existsSync(path.join(winBuild, 'parlevo-installer-helper.exe')) ? false : `no Windows build in ${winBuild} (scripts/build-windows.sh)`);
const skipRealInstall = skipReal || netnsRefused();
if (skipStandins && !skipTables) console.log(`# Wine stand-in install test skipped: ${skipStandins}`);
if (skipRealInstall && !skipTables) console.log(`# Wine install test skipped: ${skipRealInstall}`);

// A fresh Wine prefix under dir; returns a runner of Wine programs in it. With `netns`, every
// program of the prefix (the wineserver with the first of them) runs in that network namespace.
function winePrefix(dir, netns) {
  const env = { ...process.env, WINEPREFIX: path.join(dir, 'prefix'), WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=', DISPLAY: '' };
  const run = (cmd, args, timeout) =>
    spawnSync(...(netns ? ['ip', ['netns', 'exec', netns, cmd, ...args]] : [cmd, args]), { env, encoding: 'utf8', timeout });
  const r = run('wineboot', ['-i'], 300000);
  assert.equal(r.status, 0, r.stderr);
  const wine = (args) => run('wine', args, 300000);
  // Ends this prefix's Wine processes (the service among them) before its folder goes.
  const stop = () => run('wineserver', ['-k'], 60000);
  return { wine, stop, drive: path.join(env.WINEPREFIX, 'drive_c') };
}

// The installed service starts by itself and, as shipped, dials WhatsApp and the internet
// probes: a namespace with only loopback keeps every packet on this machine.
function loopbackOnlyNamespace(name) {
  assert.equal(spawnSync('ip', ['netns', 'add', name]).status, 0, `ip netns add ${name}`);
  assert.equal(spawnSync('ip', ['-n', name, 'link', 'set', 'lo', 'up']).status, 0);
  return () => spawnSync('ip', ['netns', 'del', name]);
}
function netnsRefused() {
  const probe = `pvx-probe-${process.pid}`;
  const r = spawnSync('ip', ['netns', 'add', probe], { encoding: 'utf8' });
  if (r.status !== 0) return `ip netns is not permitted here (${(r.stderr || String(r.error)).trim()})`;
  spawnSync('ip', ['netns', 'del', probe]);
  return false;
}

function msiexec(wine, dir, args) {
  const logFile = path.join(dir, `msiexec-${args[0].slice(1)}.log`);
  const r = wine(['msiexec', ...args, '/qn', '/l*v', logFile]);
  const log = existsSync(logFile) ? readFileSync(logFile, 'latin1').slice(-4000) : '';
  assert.equal(r.status, 0, `msiexec ${args.join(' ')}: ${r.stderr}\n${log}`);
}

// reg query output, or undefined when the key does not exist.
function regQuery(wine, key, view = '64') {
  const r = wine(['reg', 'query', key, `/reg:${view}`]);
  return r.status === 0 ? r.stdout : undefined;
}

test('under Wine the package installs, starts and removes the service and registers the connector', { skip: skipStandins, timeout: 600000 }, (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'parlevo-wine-'));
  let stopWine = () => {};
  t.after(() => { stopWine(); rmSync(dir, { recursive: true, force: true }); });
  const standins = path.join(dir, 'standins');
  mkdirSync(standins);
  const fixtures = path.join(root, 'e2e', 'fixtures', 'windows');
  for (const p of programs) {
    const src = p === 'parlevo-svc.exe' ? 'svc_standin.c' : 'program_standin.c';
    const r = spawnSync(mingw, ['-O2', '-o', path.join(standins, p), path.join(fixtures, src), '-ladvapi32'], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
  const bin = stageBin(path.join(dir, 'bin'), standins);
  const msi = path.join(dir, 'Parlevox.msi');
  const built = spawnSync(buildMsi, [bin, msi, '1.0.32'], { encoding: 'utf8' });
  assert.equal(built.status, 0, built.stderr);

  const { wine, stop, drive } = winePrefix(dir);
  stopWine = stop;
  msiexec(wine, dir, ['/i', msi]);
  const installed = path.join(drive, 'Program Files', 'Parlevox');
  for (const f of [...programs, 'Parlevoxsender.dll', 'TDL/Parlevox.tdl', ...runtimeFiles, ...fonts.map((n) => `fonts/${n}`)]) {
    assert.ok(existsSync(path.join(installed, f)), f);
  }
  const svc = regQuery(wine, 'HKLM\\System\\CurrentControlSet\\Services\\ParlevoxConnector');
  assert.match(svc ?? '', /ImagePath\s+REG_SZ\s+C:\\Program Files\\Parlevox\\parlevo-svc\.exe/);
  assert.match(svc, /Start\s+REG_DWORD\s+0x2/);
  assert.match(wine(['sc', 'query', 'ParlevoxConnector']).stdout, /STATE\s+:\s+4\s+RUNNING/);
  for (const view of ['64', '32']) {
    const com = regQuery(wine, `HKLM\\Software\\Classes\\${clsidKey}\\InprocServer32`, view) ?? '';
    assert.match(com, /ThreadingModel\s+REG_SZ\s+Apartment/, view);
    assert.match(com, /CodeBase\s+REG_SZ\s+file:\/\/\/C:\\Program Files\\Parlevox\\Parlevoxsender\.dll/, view);
  }
  assert.match(regQuery(wine, 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run') ?? '',
    /Parlevox\s+REG_SZ\s+"C:\\Program Files\\Parlevox\\parlevo-tray\.exe"/);
  const calls = () => readFileSync(path.join(drive, 'standin-calls.txt'), 'utf8').trim().split(/\r?\n/);
  const helper = '"C:\\Program Files\\Parlevox\\parlevo-installer-helper.exe"';
  const tdlArg = '--tdl-dir "C:\\Program Files\\Parlevox\\TDL"';
  const configure = `${helper} configure-service --program "C:\\Program Files\\Parlevox\\parlevo-svc.exe"`;
  assert.deepEqual(calls(), [`${helper} patch-tally-ini ${tdlArg}`, configure]);

  // The rendezvous as the service writes it at start; removal takes it away.
  assert.equal(wine(['reg', 'add', 'HKLM\\SOFTWARE\\Parlevox', '/v', 'Port', '/t', 'REG_DWORD', '/d', '51234', '/f', '/reg:64']).status, 0);
  msiexec(wine, dir, ['/x', msi]);
  assert.equal(existsSync(installed), false);
  assert.equal(regQuery(wine, 'HKLM\\SOFTWARE\\Parlevox'), undefined);
  assert.equal(regQuery(wine, 'HKLM\\System\\CurrentControlSet\\Services\\ParlevoxConnector'), undefined);
  for (const view of ['64', '32']) assert.equal(regQuery(wine, `HKLM\\Software\\Classes\\${clsidKey}`, view), undefined, view);
  assert.doesNotMatch(regQuery(wine, 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run') ?? '', /Parlevox/);
  assert.deepEqual(calls(), [`${helper} patch-tally-ini ${tdlArg}`, configure, `${helper} unpatch-tally-ini ${tdlArg}`,
    `${helper} remove-firewall-rules`]);
});

test('under Wine the real programs patch tally.ini on install and clean it on removal', { skip: skipRealInstall, timeout: 600000 }, (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'parlevo-wine-'));
  const ns = `pvx-pkg-${process.pid}`;
  let stopWine = () => {};
  let dropNs = () => {};
  t.after(() => { stopWine(); dropNs(); rmSync(dir, { recursive: true, force: true }); });
  const bin = stageBin(path.join(dir, 'bin'), winBuild);
  const msi = path.join(dir, 'Parlevox.msi');
  const built = spawnSync(buildMsi, [bin, msi, '1.0.32'], { encoding: 'utf8' });
  assert.equal(built.status, 0, built.stderr);
  dropNs = loopbackOnlyNamespace(ns);
  const { wine, stop, drive } = winePrefix(dir, ns);
  stopWine = stop;

  // A Tally installation that the helper finds through Tally's registry key.
  const tally = path.join(drive, 'TallyPrime');
  mkdirSync(tally, { recursive: true });
  writeFileSync(path.join(tally, 'tally.exe'), 'MZ');
  const userIni = '[TALLY]\r\nUser TDL=No\r\nTDL=D:\\Addons\\Other.tdl\r\n';
  writeFileSync(path.join(tally, 'tally.ini'), userIni);
  const r = wine(['reg', 'add', 'HKLM\\SOFTWARE\\TallyPrime', '/v', 'InstallPath', '/d', 'C:\\TallyPrime', '/f', '/reg:64']);
  assert.equal(r.status, 0, r.stderr);

  msiexec(wine, dir, ['/i', msi]);
  const installed = path.join(drive, 'Program Files', 'Parlevox');
  for (const f of [...programs, 'Parlevoxsender.dll', 'TDL/Parlevox.tdl']) assert.ok(existsSync(path.join(installed, f)), f);
  assert.notEqual(regQuery(wine, 'HKLM\\System\\CurrentControlSet\\Services\\ParlevoxConnector'), undefined);
  const ini = readFileSync(path.join(tally, 'tally.ini'), 'utf8');
  assert.ok(ini.startsWith(userIni), ini);
  assert.match(ini, /\r\nUser TDL = Yes\r\nTDL = C:\\Program Files\\Parlevox\\TDL\\Parlevox\.tdl\r\n$/);

  msiexec(wine, dir, ['/x', msi]);
  assert.equal(existsSync(path.join(installed, 'parlevo-svc.exe')), false);
  assert.equal(regQuery(wine, 'HKLM\\System\\CurrentControlSet\\Services\\ParlevoxConnector'), undefined);
  const after = readFileSync(path.join(tally, 'tally.ini'), 'utf8');
  assert.doesNotMatch(after, /Parlevox\\TDL/);
  assert.match(after, /TDL=D:\\Addons\\Other\.tdl/);
});

// The firewall rules as netsh receives them. Wine's netsh is a stub, so a stand-in netsh.exe that
// records its command line sits beside the real helper, where Windows looks first for a program
// named without a folder. Wine's service manager keeps neither recovery actions nor a service's
// access list (both calls are stubs there), so the helper's other two steps are not shown here.
test('under Wine the helper lets the hub and discovery in on the private profile and takes the rules away', { skip: skipReal || skipStandins, timeout: 300000 }, (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'parlevo-wine-'));
  let stopWine = () => {};
  t.after(() => { stopWine(); rmSync(dir, { recursive: true, force: true }); });
  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  const helper = path.join(bin, 'parlevo-installer-helper.exe');
  copyFileSync(path.join(winBuild, 'parlevo-installer-helper.exe'), helper);
  const standin = path.join(root, 'e2e', 'fixtures', 'windows', 'program_standin.c');
  const cc = spawnSync(mingw, ['-O2', '-o', path.join(bin, 'netsh.exe'), standin], { encoding: 'utf8' });
  assert.equal(cc.status, 0, cc.stderr);
  const { wine, stop, drive } = winePrefix(dir);
  stopWine = stop;

  const svc = 'C:\\Program Files\\Parlevox\\parlevo-svc.exe';
  const configured = wine([helper, 'configure-service', '--program', svc]);
  const said = configured.stdout + configured.stderr;
  for (const name of ['Parlevox hub (TCP 8377)', 'Parlevox discovery (UDP 8378)']) assert.ok(said.includes(`firewall rule "${name}": done`), said);
  const removed = wine([helper, 'remove-firewall-rules']);
  assert.equal(removed.status, 0, removed.stdout + removed.stderr);

  const calls = readFileSync(path.join(drive, 'standin-calls.txt'), 'utf8').trim().split(/\r?\n/);
  const rules = [['Parlevox hub (TCP 8377)', 'TCP', 8377], ['Parlevox discovery (UDP 8378)', 'UDP', 8378]];
  const del = (name) => `netsh advfirewall firewall delete rule "name=${name}"`;
  assert.deepEqual(calls, [
    // Inbound, for the service's program only, on the private profile; an earlier copy goes first.
    ...rules.flatMap(([name, proto, port]) => [del(name),
      `netsh advfirewall firewall add rule "name=${name}" dir=in action=allow "program=${svc}" protocol=${proto} ` +
      `localport=${port} profile=private enable=yes`]),
    ...rules.map(([name]) => del(name)),
  ]);
});
