// The idle tray: a service (simulated WhatsApp) and parlevo-tray with its status loop and poller
// running, nobody using the dashboard. Prints the tray's CPU use over the window and its resident
// memory. Nothing leaves this machine (probes and release server point at a closed local port).
//   node bench/tray/idle.mjs [seconds, default 60]
import { readFileSync } from 'node:fs';
import { sandbox, Service } from '../../e2e/lib/harness.mjs';
import { desktopStandIns, Tray } from '../../e2e/lib/tray.mjs';

const seconds = Number(process.argv[2] ?? 60);
const box = sandbox();
const stand = desktopStandIns(box);
const env = { ...box.env, ...stand.env, PARLEVO_WEB_PROBES: 'http://127.0.0.1:9/', PARLEVO_RELEASE_URL: 'http://127.0.0.1:9' };
const svc = new Service(box.env);
try {
  await svc.waitForMsg('service ready');
  const tray = new Tray(env, ['-no-browser', '-port', '0']);
  await tray.url();
  await new Promise((r) => setTimeout(r, 3000));  // past start-up

  const ticks = () => {
    const f = readFileSync(`/proc/${tray.proc.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);  // utime + stime, in clock ticks
  };
  const hz = 100;  // USER_HZ on Linux
  const t0 = ticks();
  const w0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const cpu = (ticks() - t0) / hz;
  const wall = (Date.now() - w0) / 1000;
  const status = readFileSync(`/proc/${tray.proc.pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  console.log(`idle tray over ${wall.toFixed(1)} s: CPU ${cpu.toFixed(2)} s = ${(100 * cpu / wall).toFixed(3)}% of a core (goal < 0.2%)`);
  console.log(`resident memory: ${(rss / 1024).toFixed(1)} MiB (goal < 15 MiB)`);
  await tray.stop();
} finally {
  await svc.stop();
  box.cleanup();
}
