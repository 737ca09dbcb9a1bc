// The bridge's own tests on the pinned node.exe under Wine: the same tree that the Windows
// package installs runs there (the Windows-only skips are in the tests, each with its reason).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { asWindows10, winePrefix } from '../lib/wine.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const nodeDir = spawnSync(path.join(root, 'scripts', 'fetch-node.sh'), ['win', '--where'], { encoding: 'utf8' }).stdout.trim();
const nodeExe = path.join(nodeDir, 'bin', 'node.exe');
const skip = spawnSync('sh', ['-c', 'command -v wine']).status !== 0 ? 'wine is not installed'
  : existsSync(nodeExe) ? false : 'no pinned node.exe (scripts/fetch-node.sh win)';
if (skip) console.log(`# bridge tests under Wine skipped: ${skip}`);

test('the bridge\'s node tests pass on the pinned node.exe under Wine', { skip, timeout: 600000 }, (t) => {
  const w = winePrefix();
  t.after(w.cleanup);
  asWindows10(w);
  // Into a file: node.exe under Wine cannot open a host pipe as its standard output (EBADF).
  const outFile = path.join(w.dir, 'node-test.out');
  const out = openSync(outFile, 'w');
  const r = spawnSync('wine', [nodeExe, '--test', '--test-concurrency=1', 'test/*.test.mjs'], {
    cwd: path.join(root, 'wa-bridge'),
    // Without the outer runner's NODE_TEST_CONTEXT, which would make this one report to it.
    env: { ...w.env, PARLEVO_UNDER_WINE: '1', NODE_TEST_CONTEXT: undefined },
    stdio: ['ignore', out, out],
    timeout: 540000,
  });
  closeSync(out);
  const text = readFileSync(outFile, 'utf8');
  const summary = text.split('\n').filter((l) => /^# (tests|pass|fail|skipped) /.test(l)).join('\n');
  assert.equal(r.status, 0, `${text.split('\n').filter((l) => /^not ok/.test(l)).join('\n')}\n${summary}\n${text.slice(-2000)}`);
  assert.match(summary, /# fail 0/);
  // The two Windows-only skips: no SIGTERM on Windows, no fetch under Wine.
  assert.match(summary, /# skipped 2/);
});
