// The Linux install script staged into a scratch root: programs, bridge, unit and autostart entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { svcBin } from '../lib/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

test('install.sh stages the service unit, the tray autostart entry and the programs', (t) => {
  const dest = mkdtempSync(path.join(tmpdir(), 'parlevo-pkg-'));
  t.after(() => rmSync(dest, { recursive: true, force: true }));
  const build = path.dirname(path.dirname(path.dirname(svcBin)));
  const r = spawnSync(path.join(root, 'packaging', 'linux', 'install.sh'), [build],
    { env: { ...process.env, DESTDIR: dest, PREFIX: '/opt/px' }, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr + r.stdout);

  for (const prog of ['parlevo-svc', 'parlevo-tray', 'parlevo-send']) {
    assert.ok(statSync(path.join(dest, 'opt/px/bin', prog)).mode & 0o111, prog);
  }
  assert.ok(existsSync(path.join(dest, 'opt/px/bin/wa-bridge/src/bridge.mjs')));
  const unit = readFileSync(path.join(dest, 'etc/systemd/system/parlevox.service'), 'utf8');
  assert.match(unit, /^ExecStart=\/opt\/px\/bin\/parlevo-svc$/m);
  assert.match(unit, /^Restart=on-failure$/m);
  assert.match(unit, /^StateDirectory=parlevox$/m);
  const entry = readFileSync(path.join(dest, 'etc/xdg/autostart/parlevox-tray.desktop'), 'utf8');
  assert.match(entry, /^Exec=\/opt\/px\/bin\/parlevo-tray$/m);
});
