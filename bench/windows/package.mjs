#!/usr/bin/env node
// The Windows package under Wine, offline (a network namespace with only loopback; WhatsApp at a
// closed local port): prints Parlevox.msi's size, the installed size, the install time, the time
// from a cold service start to awaiting_qr, and the memory of the bridge and the service there.
//   node bench/windows/package.mjs [path/to/Parlevox.msi] [starts]
// Needs root (ip netns), wine, and a Windows build (scripts/build-windows.sh parlevo-send too).
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually } from '../../e2e/lib/harness.mjs';
import { asWindows10, setServiceEnv, winBuild, winExe, winePrefix } from '../../e2e/lib/wine.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const msi = path.resolve(process.argv[2] ?? path.join(winBuild, 'package', 'Parlevox.msi'));
const starts = Number(process.argv[3] ?? 3);
const MB = 1024 * 1024;

function du(dir) {
  let total = 0;
  let files = 0;
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      const sub = du(p);
      total += sub.bytes;
      files += sub.files;
    } else {
      total += statSync(p).size;
      files += 1;
    }
  }
  return { bytes: total, files };
}

// Resident memory (kB) of the prefix's processes whose command line mentions `part`.
function rssKb(part) {
  let kb = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(part)) continue;
      kb += Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)?.[1] ?? 0);
    } catch { /* ended meanwhile */ }
  }
  return kb;
}

const ns = `pvx-bench-${process.pid}`;
if (spawnSync('ip', ['netns', 'add', ns]).status !== 0) throw new Error('ip netns add failed (needs root)');
spawnSync('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
const w = winePrefix({ netns: ns });
try {
  asWindows10(w);
  console.log(`Parlevox.msi: ${(statSync(msi).size / MB).toFixed(1)} MB (goal: under 60 MB)`);
  let t0 = performance.now();
  const inst = w.run(['msiexec', '/i', msi, '/qn'], {}, 600000);
  if (inst.code !== 0) throw new Error(`msiexec /i failed: ${inst.stderr}`);
  console.log(`install under Wine (msiexec /i /qn, service started): ${((performance.now() - t0) / 1000).toFixed(1)} s`);
  const installed = w.host('C:\\Program Files\\Parlevox');
  const size = du(installed);
  console.log(`installed: ${(size.bytes / MB).toFixed(1)} MB in ${size.files} files`);

  const state = () => {
    const r = w.run([winExe('parlevo-send'), 'call', 'GET', '/api/status']);
    try { return JSON.parse(r.stdout).state; } catch { return undefined; }
  };
  // The settings reach the service through its configuration, from its next start on.
  setServiceEnv(w, 'ParlevoxConnector', { PARLEVO_WA_URL: 'ws://127.0.0.1:9/ws/chat', PARLEVO_WA_VERSION: '2.3000.1023223821', PARLEVO_INTERNET_PROBE: '127.0.0.1:9' });
  const sc = (verb) => w.run(['sc', verb, 'ParlevoxConnector']).stdout;
  for (let i = 1; i <= starts; i++) {
    sc('stop');
    await eventually(() => /STOPPED/.test(sc('query')), 120000, 'the service to stop');
    await eventually(() => rssKb('Parlevox\\node.exe') === 0, 60000, 'the bridge to end');
    t0 = performance.now();
    sc('start');
    await eventually(() => state() === 'awaiting_qr', 300000, 'awaiting_qr');
    const secs = (performance.now() - t0) / 1000;
    // Let the bridge settle after its first connection attempt before reading its memory.
    await new Promise((r) => setTimeout(r, 3000));
    console.log(`start ${i}: service start to awaiting_qr ${secs.toFixed(1)} s; bridge (node.exe) RSS ` +
      `${(rssKb('Parlevox\\node.exe') / 1024).toFixed(0)} MB, service RSS ${(rssKb('parlevo-svc.exe') / 1024).toFixed(0)} MB`);
  }
  w.run(['msiexec', '/x', msi, '/qn'], {}, 600000);
} finally {
  w.cleanup();
  spawnSync('ip', ['netns', 'del', ns]);
}
