// The real Windows package under Wine, offline: installed into a fresh prefix inside a network
// namespace with only loopback, the service starts the bundled node.exe and bridge from the
// program folder and reaches awaiting_qr, saying that WhatsApp cannot be reached; given a local
// stand-in for WhatsApp in its configuration and restarted through the API, its bridge sends the
// stand-in WhatsApp's preamble and first handshake frame; Reset and Reconnect answer; removal
// leaves no file, service or registry key behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, onLines } from '../lib/harness.mjs';
import { asWindows10, regQuery, setServiceEnv, winBuild, winExe, winePrefix } from '../lib/wine.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const msi = path.join(winBuild, 'package', 'Parlevox.msi');

function skipReason() {
  if (spawnSync('sh', ['-c', 'command -v wine']).status !== 0) return 'wine is not installed';
  if (!existsSync(msi) || !existsSync(path.join(winBuild, 'package', 'node.exe'))) {
    return `no package with the WhatsApp runtime in ${msi} (scripts/build-windows.sh)`;
  }
  if (!existsSync(winExe('parlevo-send'))) return 'no Windows build of parlevo-send (scripts/build-windows.sh parlevo-send)';
  const probe = `pvx-probe-${process.pid}`;
  const r = spawnSync('ip', ['netns', 'add', probe], { encoding: 'utf8' });
  if (r.status !== 0) return `ip netns is not permitted here (${(r.stderr || String(r.error)).trim()})`;
  spawnSync('ip', ['netns', 'del', probe]);
  return false;
}
const skip = skipReason();
if (skip) console.log(`# package install under Wine skipped: ${skip}`);

// Processes whose command line mentions all of `parts` (Wine shows the Windows command line).
function winProcesses(...parts) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let cmd;
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' '); } catch { continue; }
    if (parts.every((p) => cmd.includes(p))) found.push({ pid: Number(pid), cmd });
  }
  return found;
}

test('the installed service starts the bundled node.exe and bridge offline and reaches awaiting_qr; removal leaves nothing', { skip, timeout: 900000 }, async (t) => {
  const ns = `pvx-wa-${process.pid}`;
  assert.equal(spawnSync('ip', ['netns', 'add', ns]).status, 0);
  t.after(() => spawnSync('ip', ['netns', 'del', ns]));
  assert.equal(spawnSync('ip', ['-n', ns, 'link', 'set', 'lo', 'up']).status, 0);

  // The stand-in for WhatsApp, inside the namespace.
  const standin = spawn('ip', ['netns', 'exec', ns, process.execPath, path.join(root, 'e2e', 'lib', 'wa_standin.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => standin.kill('SIGKILL'));
  const seen = [];
  onLines(standin.stdout, (l) => seen.push(JSON.parse(l)));
  const { port } = await eventually(() => seen.find((e) => e.port), 30000, 'the stand-in to listen');

  const w = winePrefix({ netns: ns });
  t.after(w.cleanup);
  asWindows10(w);

  const log = path.join(w.dir, 'msiexec-i.log');
  let r = w.run(['msiexec', '/i', msi, '/qn', '/l*v', log], {}, 600000);
  assert.equal(r.code, 0, `msiexec /i: ${r.stderr}\n${existsSync(log) ? readFileSync(log, 'latin1').slice(-3000) : ''}`);
  const installed = 'C:\\Program Files\\Parlevox';
  for (const f of ['parlevo-svc.exe', 'node.exe', 'LICENSE-node.txt', 'THIRD-PARTY-NOTICES.txt', 'wa-bridge\\LICENSE',
    'wa-bridge\\package.json', 'wa-bridge\\src\\bridge.mjs', 'wa-bridge\\node_modules\\@whiskeysockets\\baileys\\package.json']) {
    assert.ok(existsSync(w.host(`${installed}\\${f}`)), f);
  }
  assert.match(w.run(['sc', 'query', 'ParlevoxConnector']).stdout, /STATE\s+:\s+4\s+RUNNING/);

  const call = (method, route) => {
    const out = w.run([winExe('parlevo-send'), 'call', method, route]);
    let body;
    try { body = JSON.parse(out.stdout); } catch { body = undefined; }
    return { ...out, body };
  };
  // As installed it dials WhatsApp's own address, which cannot be resolved in the namespace.
  const offline = await eventually(() => {
    const b = call('GET', '/api/status').body;
    return b?.state === 'awaiting_qr' && b.state_detail?.startsWith('cannot reach WhatsApp: ') ? b : undefined;
  }, 300000, 'the service to reach awaiting_qr and say WhatsApp cannot be reached');
  assert.match(offline.state_detail, /^cannot reach WhatsApp: no internet connection\? Last attempt /);

  // The bridge runs on the bundled node.exe from the program folder.
  const bridges = winProcesses(`${installed}\\node.exe`, `${installed}\\wa-bridge\\src\\bridge.mjs`);
  assert.equal(bridges.length, 1, JSON.stringify(winProcesses('bridge.mjs')));

  // Settings reach a service through its configuration (it inherits no environment); a restart
  // through the API brings it back with them, and its bridge dials the stand-in.
  setServiceEnv(w, 'ParlevoxConnector', {
    PARLEVO_WA_URL: `ws://127.0.0.1:${port}/ws/chat`,
    PARLEVO_WA_VERSION: '2.3000.1023223821',
    PARLEVO_INTERNET_PROBE: '127.0.0.1:9',
  });
  assert.equal(call('POST', '/api/service/restart').body?.success, true);
  const dialled = await eventually(() => seen.find((e) => e.upgrade), 300000, 'the bridge to dial the stand-in');
  assert.equal(dialled.upgrade, '/ws/chat');
  // WhatsApp's transport starts with its 4-byte header ("WA", version), then the first handshake
  // frame (3-byte length, then a HandshakeMessage whose first field is the client hello).
  const first = Buffer.from((await eventually(() => seen.find((e) => e.frame), 60000, 'the first frame')).frame, 'base64');
  assert.deepEqual([...first.subarray(0, 2)], [0x57, 0x41], first.toString('hex'));
  assert.equal(first.length, 7 + first.readUIntBE(4, 3), first.toString('hex'));
  assert.equal(first[7], 0x12, first.toString('hex'));
  await eventually(() => call('GET', '/api/status').body?.state === 'awaiting_qr', 120000, 'awaiting_qr after the restart');

  // Reset and Reconnect answer while the bridge runs.
  for (const route of ['/api/whatsapp/reset', '/api/whatsapp/reconnect']) {
    const reply = call('POST', route);
    assert.equal(reply.code, 0, `${route}: ${reply.stdout}${reply.stderr}`);
    assert.equal(reply.body?.success, true, route);
  }
  await eventually(() => call('GET', '/api/status').body?.state === 'awaiting_qr', 120000, 'awaiting_qr again');

  r = w.run(['msiexec', '/x', msi, '/qn'], {}, 600000);
  assert.equal(r.code, 0, `msiexec /x: ${r.stderr}`);
  assert.equal(existsSync(w.host(installed)), false, 'the program folder is gone');
  assert.notEqual(w.run(['reg', 'query', 'HKLM\\System\\CurrentControlSet\\Services\\ParlevoxConnector']).code, 0, 'the service is gone');
  assert.deepEqual(regQuery(w, 'HKLM\\SOFTWARE\\Parlevox'), {}, 'the rendezvous key is gone');
  await eventually(() => winProcesses(`${installed}\\node.exe`).length === 0, 60000, 'no bridge left running');
});
