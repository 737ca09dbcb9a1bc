// The dashboard page in Chromium: its weight, the requests a first load makes before it shows the
// service's state, and the time from navigation to the first status shown. A service (simulated
// WhatsApp) and a dashboard-only tray run on a sandbox; nothing leaves this machine.
//   node bench/dashboard/page.mjs [loads, default 20]
import { createRequire } from 'node:module';
import { sandbox, Service } from '../../e2e/lib/harness.mjs';
import { desktopStandIns, Tray } from '../../e2e/lib/tray.mjs';

const { chromium } = createRequire(new URL('../../e2e/package.json', import.meta.url))('playwright-core');
const loads = Number(process.argv[2] ?? 20);
const box = sandbox();
const stand = desktopStandIns(box);
const env = { ...box.env, ...stand.env, PARLEVO_WEB_PROBES: 'http://127.0.0.1:9/', PARLEVO_RELEASE_URL: 'http://127.0.0.1:9' };
const svc = new Service(box.env);
let tray, browser;
try {
  await svc.waitForMsg('service ready');
  tray = new Tray(env, ['-dashboard', '-port', '0']);
  const base = await tray.url();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  // Wait until the tray's snapshot says the service is reachable, so every load shows the same state.
  for (let i = 0; i < 100; i++) {
    const s = await (await fetch(new URL('/status', base))).json();
    if (s.reachable) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  let bytes = 0;
  let docRequests = 0;
  page.on('response', async (res) => {
    if (res.request().resourceType() === 'document') { docRequests++; bytes = (await res.body()).length; }
  });
  const times = [];
  for (let i = 0; i < loads; i++) {
    const t0 = performance.now();
    await page.goto(base);
    await page.waitForFunction(() => document.getElementById('statusLine').textContent === 'Service running locally on this PC');
    times.push(performance.now() - t0);
  }
  const outside = await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => !e.name.startsWith(location.origin)).length);
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(0);
  console.log(`page weight: ${bytes} bytes uncompressed (${(bytes / 1024).toFixed(1)} KiB), ${docRequests / loads} document request per load, ${outside} requests outside the tray`);
  console.log(`navigation to first status shown, ${loads} loads: median ${q(0.5)} ms, p90 ${q(0.9)} ms, max ${times.at(-1).toFixed(0)} ms`);
} finally {
  await browser?.close();
  await tray?.stop();
  await svc.stop();
  box.cleanup();
}
