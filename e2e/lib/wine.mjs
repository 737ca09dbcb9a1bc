// The Windows build under Wine: a private Wine prefix, the programs' paths, and Windows paths
// mapped to the host files behind them.
import { spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const winBuild = path.resolve(root, process.env.PARLEVO_WINDOWS_BUILD_DIR ?? 'build-windows');
export const winExe = (name) => path.join(winBuild, 'apps', name, `${name}.exe`);

// Why the Windows tests cannot run here, or '' when they can.
export function wineSkipReason(...programs) {
  if (spawnSync('wine', ['--version'], { encoding: 'utf8' }).status !== 0) return 'wine is not installed';
  for (const p of programs) if (!existsSync(winExe(p))) return `no Windows build of ${p} (scripts/build-windows.sh)`;
  return '';
}

// A fresh Wine prefix; `env` runs programs in it, `host` maps a C:\ path to the file behind it.
// Wine's own background programs (the service manager among them) start with the prefix and keep
// its standard error: `systemLog` names the file they write to, with `systemDebug` as their
// WINEDEBUG and `systemEnv` added to their environment (the services they start inherit all).
export function winePrefix({ systemDebug = '-all', systemEnv = {} } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'parlevo-wine-'));
  const prefix = path.join(dir, 'prefix');
  const systemLog = path.join(dir, 'wine-system.log');
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  // No pipes: the background programs would hold them open long after wineboot returns.
  const log = openSync(systemLog, 'a');
  const boot = spawnSync('wineboot', ['-i'], { env: { ...env, ...systemEnv, WINEDEBUG: systemDebug }, stdio: ['ignore', log, log], timeout: 180000 });
  closeSync(log);
  if (boot.status !== 0) throw new Error(`wineboot failed (${boot.status}); see ${systemLog}`);
  return {
    dir,
    prefix,
    env,
    systemLog,
    host: (winPath) => path.join(prefix, 'drive_c', ...winPath.replace(/^[Cc]:\\/, '').split('\\')),
    run: (args, extraEnv = {}, timeout = 60000) => {
      const r = spawnSync('wine', args, { env: { ...env, ...extraEnv }, encoding: 'utf8', timeout });
      return { code: r.status, stdout: r.stdout ?? '', stderr: r.stderr ?? '' };
    },
    cleanup: () => {
      spawnSync('wineserver', ['-k'], { env });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The values of a registry key as `reg query` prints them: { name: value }.
export function regQuery(wine, key) {
  const r = wine.run(['reg', 'query', key]);
  const values = {};
  for (const line of r.stdout.split(/\r?\n/)) {
    const m = line.match(/^\s+(\S+)\s+(REG_\w+)\s+(.*)$/);
    if (m) values[m[1]] = m[3].trim();
  }
  return values;
}
