// The Windows build under Wine: a private Wine prefix, the programs' paths, and Windows paths
// mapped to the host files behind them.
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const winBuild = path.resolve(root, process.env.PARLEVO_WINDOWS_BUILD_DIR ?? 'build-windows');
export const winExe = (name) => path.join(winBuild, 'apps', name, `${name}.exe`);

// Why the Windows tests cannot run here, or '' when they can (pass `reason || false` as a skip).
export function wineSkipReason(...programs) {
  if (spawnSync('wine', ['--version'], { encoding: 'utf8' }).status !== 0) return 'wine is not installed';
  for (const p of programs) if (!existsSync(winExe(p))) return `no Windows build of ${p} (scripts/build-windows.sh)`;
  return '';
}

// A fresh Wine prefix; `env` runs programs in it, `host` maps a C:\ path to the file behind it.
// Wine ends its own background programs (the service manager among them) whenever no program of
// the prefix runs, and starts them again with the next one. A keeper program holds them for the
// prefix's life, started with `systemEnv` added to its environment, `systemDebug` as WINEDEBUG and
// its standard error in the file `systemLog`; the background programs, and the services they
// start, inherit all three. With `netns`, every Wine program of the prefix runs in that network
// namespace (the wineserver with the first of them).
export function winePrefix({ systemDebug = '-all', systemEnv = {}, netns } = {}) {
  const inNs = (cmd, args) => (netns ? ['ip', ['netns', 'exec', netns, cmd, ...args]] : [cmd, args]);
  const dir = mkdtempSync(path.join(tmpdir(), 'parlevo-wine-'));
  const prefix = path.join(dir, 'prefix');
  const systemLog = path.join(dir, 'wine-system.log');
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  // No pipes: the background programs would hold them open long after wineboot returns.
  const log = openSync(systemLog, 'a');
  const boot = spawnSync(...inNs('wineboot', ['-i']), { env: { ...env, ...systemEnv, WINEDEBUG: systemDebug }, stdio: ['ignore', log, log], timeout: 180000 });
  if (boot.status !== 0) {
    closeSync(log);
    throw new Error(`wineboot failed (${boot.status}); see ${systemLog}`);
  }
  spawnSync(...inNs('wineserver', ['-w']), { env, timeout: 60000 });
  // cmd with an input that never ends waits for ever; wineserver -k ends it with the prefix.
  const keeper = spawn(...inNs('wine', ['cmd']), { env: { ...env, ...systemEnv, WINEDEBUG: systemDebug }, stdio: ['pipe', log, log] });
  keeper.on('error', () => {});
  closeSync(log);
  // Until cmd shows its banner the background programs may not be up yet, and the next program
  // would start them with its own settings.
  const sleeper = new Int32Array(new SharedArrayBuffer(4));
  for (let waited = 0; !readFileSync(systemLog, 'latin1').includes('Microsoft Windows'); waited += 100) {
    if (waited > 120000) throw new Error(`the Wine keeper did not start; see ${systemLog}`);
    Atomics.wait(sleeper, 0, 0, 100);
  }
  return {
    dir,
    prefix,
    env,
    systemLog,
    host: (winPath) => path.join(prefix, 'drive_c', ...winPath.replace(/^[Cc]:\\/, '').split('\\')),
    run: (args, extraEnv = {}, timeout = 60000) => {
      const r = spawnSync(...inNs('wine', args), { env: { ...env, ...extraEnv }, encoding: 'utf8', timeout });
      return { code: r.status, stdout: r.stdout ?? '', stderr: r.stderr ?? '' };
    },
    cleanup: () => {
      spawnSync('wineserver', ['-k'], { env });
      keeper.kill('SIGKILL');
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

// Gives an installed service the settings of `env` through its configuration (the service key's
// Environment value): a service does not inherit the environment of whoever starts it. They take
// effect at the service's next start.
export function setServiceEnv(wine, service, env) {
  const list = Object.entries(env).map(([k, v]) => `${k}=${v}`).join('\\0');
  const r = wine.run(['reg', 'add', `HKLM\\System\\CurrentControlSet\\Services\\${service}`, '/v', 'Environment', '/t', 'REG_MULTI_SZ', '/d', list, '/f']);
  if (r.code !== 0) throw new Error(`reg add ${service} Environment: ${r.stderr}`);
}

// Node 22 runs under Debian's Wine 8 only when the prefix reports Windows 10 (Node 24 not at all).
export function asWindows10(wine) {
  const r = wine.run(['reg', 'add', 'HKCU\\Software\\Wine', '/v', 'Version', '/d', 'win10', '/f']);
  if (r.code !== 0) throw new Error(`reg add HKCU\\Software\\Wine Version=win10: ${r.stderr}`);
}
