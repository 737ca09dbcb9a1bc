// The dashboard page in Debian's Chromium, as a shop owner uses it: the real tray server relaying to
// a real service with the simulated WhatsApp. Any error the page writes to the console fails the
// test; screenshots of every tab at a laptop and a phone size are kept under the build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { eventually, sandbox, send, sendJSON, Service, svcBin } from '../lib/harness.mjs';
import { desktopStandIns, Tray } from '../lib/tray.mjs';

const shotDir = path.join(path.dirname(path.dirname(path.dirname(svcBin))), 'e2e-artifacts', 'dashboard');
const sizes = [['laptop', 1366, 768], ['phone', 390, 844]];
const chromiumPath = '/usr/bin/chromium';
const fakeTallyBin = path.resolve(path.dirname(svcBin), '..', '..', 'src', 'tally', 'fake-tally');

let browser;
before(async () => {
  mkdirSync(shotDir, { recursive: true });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});
after(async () => { await browser?.close(); });

// A service and a dashboard-only tray on a fresh sandbox; one teardown stops them in order.
async function stack(t, extraEnv = {}) {
  const box = sandbox(extraEnv);
  const stand = desktopStandIns(box);
  // The elevation prompt, accepted: runs the command it was given.
  writeFileSync(path.join(stand.bin, 'pkexec'), '#!/bin/sh\nexec "$@"\n', { mode: 0o755 });
  const env = { ...box.env, ...stand.env, PARLEVO_WEB_PROBES: 'http://127.0.0.1:9/', PARLEVO_RELEASE_URL: 'http://127.0.0.1:9', PARLEVO_ISSUE_URL: 'http://127.0.0.1:9' };
  const services = [];
  const tray = new Tray(env, ['-dashboard', '-port', '0']);
  t.after(async () => {
    // Pages first, while the tray still answers them: a closed tray is no fault of the page.
    let fault;
    for (const close of pageClosers.get(t) ?? []) await close().catch((e) => { fault ??= e; });
    await tray.stop();
    for (const svc of services) await svc.stop();
    killStandInServices(stand);
    box.cleanup();
    if (fault) throw fault;
  });
  const startService = async () => {
    const svc = new Service(box.env);
    services.push(svc);
    await svc.waitForMsg('service ready');
    return svc;
  };
  const svc = await startService();
  return { box, env, stand, tray, svc, startService, base: await tray.url() };
}

function killStandInServices(stand) {
  if (!existsSync(stand.pidFile)) return;
  for (const pid of readFileSync(stand.pidFile, 'utf8').split('\n').filter(Boolean)) {
    try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
  }
}

const pageClosers = new Map();

// A page that accepts every confirm() and records what would be a fault a user could see.
async function openPage(t, base, { width = 1366, height = 768 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, timezoneId: 'Asia/Kolkata', locale: 'en-IN' });
  const page = await context.newPage();
  const faults = [];
  page.allowed = [];
  page.on('pageerror', (e) => faults.push('uncaught: ' + e.message));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    // Answers the page handles and shows (a refused form value, an endpoint this build lacks).
    if (/^Failed to load resource: the server responded with a status of 4\d\d/.test(text)) return;
    if (page.allowed.some((re) => re.test(text))) return;
    faults.push(text);
  });
  page.on('dialog', (d) => d.accept());
  if (!pageClosers.has(t)) pageClosers.set(t, []);
  pageClosers.get(t).push(async () => {
    const seen = [...faults];
    await context.close();
    assert.deepEqual(seen, [], 'console errors');
  });
  await page.goto(base);
  return page;
}

// Overlays are shot as the user sees them, at the window's size; tabs as whole pages.
async function screenshots(page, name, fullPage = true) {
  const vp = page.viewportSize();
  for (const [size, width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(shotDir, `${name}-${size}.png`), fullPage });
  }
  await page.setViewportSize(vp);
}

const text = (page, sel) => page.locator(sel).innerText();
const api = (box, method, p, body) => {
  const r = sendJSON(box.env, ['call', method, p, ...(body ? [JSON.stringify(body)] : [])]);
  assert.equal(r.code, 0, r.stdout + r.stderr);
  return r.body;
};

test('first run: the QR appears, the phone pairs and the page shows it connected without a reload', async (t) => {
  const { base } = await stack(t, { PARLEVO_SIM_PAIR_SECONDS: '8' });
  const page = await openPage(t, base);
  await page.locator('#qrImg[src^="data:image/png;base64,"]').waitFor({ timeout: 20000 });
  assert.equal(await text(page, '#waBadge'), 'scan QR');
  assert.equal(await text(page, '#pill'), 'scan QR');
  await screenshots(page, 'dashboard-qr');

  const navigations = [];
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) navigations.push(f.url()); });
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });
  assert.equal(await text(page, '#waMain'), 'Connected — ready to send');
  assert.equal(await text(page, '#waPhone'), '+919000000001');
  assert.equal(await text(page, '#pill'), 'ready to send');
  assert.equal(await page.locator('#qrPanel').isHidden(), true);
  // Linked while watching: the card says what to do next.
  assert.match(await text(page, '#waNext'), /press Ctrl\+Alt\+J/);
  assert.equal(await text(page, '#version'), 'v1.0.32');
  assert.deepEqual(navigations, [], 'the page never reloaded');
  await screenshots(page, 'dashboard');

  await page.click('#fixBtn');
  await page.locator('#diagClose').waitFor({ state: 'visible', timeout: 30000 });
  assert.match(await text(page, '#diagRows'), /Parlevox service/);
  await screenshots(page, 'diagnostics', false);
  await page.click('#diagClose');
});

test('activity: a sent voucher with its party and ticks, a paced one, with cancel, resend and delete for everyone from the rows', async (t) => {
  const { base, box } = await stack(t, { PARLEVO_SIM_RECEIPTS: '3' });
  const pdf = path.join(box.dir, 'Invoice 42.pdf');
  writeFileSync(pdf, '%PDF-1.4\n% stand-in invoice\n');
  const page = await openPage(t, base);
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });

  const send = (n) => {
    const r = sendJSON(box.env, ['voucher', '--to', '98765 4321' + n, '--type', 'sale', '--path', pdf, '--message', `__TEMPLATE__[PartyName]Shop ${n}[VoucherNo]INV-${n}[Amount]125000.5`]);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    return r.body.message_id;
  };
  const first = send(1);
  await page.click('nav [data-tab=activity]');
  const row = (id) => page.locator(`#actRows tr[data-id="${id}"]`);
  await page.locator(`#actRows tr[data-id="${first}"][data-status="sent"]`).waitFor({ timeout: 30000 });
  // Who and how much, first; then the ticks move as WhatsApp reports delivered and read.
  assert.match(await row(first).locator('td').nth(1).innerText(), /^Shop 1\n\+919876543211$/);
  assert.match(await row(first).locator('td').nth(2).innerText(), /INV-1 · ₹1,25,000\.50/);
  const statusOf = () => row(first).locator('td').nth(3).innerText();
  const seen = new Set();
  await eventually(async () => { seen.add(await statusOf()); return seen.has('✓✓Read'); }, 30000, 'the read ticks');
  assert.ok(seen.has('✓✓Delivered') || seen.has('✓Sent'), [...seen].join(', '));
  assert.equal(await row(first).locator('td.st-sent .tick.read').count(), 1, 'read ticks are blue');
  assert.match(await row(first).locator('.receipts').innerText(), /^Delivered .+ · Read .+$/);
  await eventually(async () => (await text(page, '#cDelivered')) === '1' && (await text(page, '#cRead')) === '1', 10000, 'delivered and read counted');
  // The sales cooldown now holds the next sale back, and the page counts it down.
  const second = send(2);
  await row(second).waitFor({ timeout: 10000 });
  const countdown = await eventually(async () => {
    const s = await row(second).locator('td').nth(3).innerText();
    return /^In (\d+s|\d+m \d\ds)$/.test(s) && s;
  }, 10000, 'a countdown');
  assert.match(await text(page, '#paceBadges [data-pace=sale]'), /^Sales: next one in \d+s$/);
  assert.equal(await page.locator('#paceBadges [data-pace=receipt]').isHidden(), true, 'a type that does not wait is not named');
  assert.match(await row(second).innerText(), /Sending in /);
  const later = await eventually(async () => {
    const s = await row(second).locator('td').nth(3).innerText();
    return s !== countdown && s;
  }, 5000, 'the countdown to move');
  assert.match(later, /^In /);
  await screenshots(page, 'activity');

  const tile = (id) => text(page, id).then(Number);
  await eventually(async () => (await tile('#cPending')) === 1 && (await tile('#cSent')) === 1, 10000, 'counts 1 pending, 1 sent');

  // The item the sender holds is the only one "Sending now…".
  assert.doesNotMatch(await row(second).innerText(), /Sending now/);
  await row(second).getByRole('button', { name: 'Cancel' }).click();
  await page.locator(`#actRows tr[data-id="${second}"][data-status="dead"]`).waitFor({ timeout: 10000 });
  assert.equal(await row(second).locator('td').nth(3).innerText(), 'Canceled');
  assert.equal(await row(second).locator('td.st-canceled').count(), 1, 'canceled has its own colour');
  // A cancellation is no failure.
  await eventually(async () => (await tile('#cPending')) === 0 && (await tile('#cDead')) === 0, 10000, 'counts after cancel');
  assert.match(await text(page, '#cDeadSub'), /1 canceled/);
  await page.click('#statusChips [data-status=dead]');
  assert.equal(await text(page, '#actRows'), 'No items match this filter.');
  await page.click('#statusChips [data-status=canceled]');
  assert.equal(await page.locator('#actRows tr[data-id]').count(), 1);
  await page.click('#statusChips [data-status=all]');
  // Search by party.
  await page.fill('#actSearch', 'shop 2');
  assert.deepEqual(await page.locator('#actRows tr[data-id]').evaluateAll((trs) => trs.map((tr) => tr.dataset.id)), [second]);
  await page.fill('#actSearch', 'nobody');
  assert.equal(await text(page, '#actRows'), 'No items match this filter.');
  await page.fill('#actSearch', '');

  await row(second).getByRole('button', { name: 'Resend' }).click();
  await page.locator(`#actRows tr[data-id="${second}"][data-status="pending"]`).waitFor({ timeout: 10000 });
  await eventually(async () => (await tile('#cPending')) === 1 && (await tile('#cDead')) === 0, 10000, 'counts after resend');
  assert.doesNotMatch(await text(page, '#cDeadSub'), /canceled/);

  await row(first).getByRole('button', { name: 'Delete' }).click();
  await page.locator(`#actRows tr[data-id="${first}"][data-status="deleted"]`).waitFor({ timeout: 10000 });
  assert.equal(await row(first).locator('td').nth(3).innerText(), 'Deleted');
  await eventually(async () => (await tile('#cSent')) === 0, 10000, 'sent count after delete');
  assert.equal(api(box, 'GET', `/api/queue/item/${first}`).status, 'deleted');

  // Filters: Failed shows nothing now; Sales shows both.
  await page.click('#statusChips [data-status=dead]');
  assert.equal(await text(page, '#actRows'), 'No items match this filter.');
  await page.click('#statusChips [data-status=all]');
  await page.click('#voucherChips [data-voucher=sale]');
  assert.equal(await page.locator('#actRows tr[data-id]').count(), 2);
});

// The page lists the newest 200 items; the tiles count the whole queue as the service counts it.
test('the tiles show the service\'s counts over the whole queue, not those of the listed items', async (t) => {
  const { base } = await stack(t);
  const page = await openPage(t, base);
  await page.route('**/status', async (route) => {
    const real = await route.fetch();
    const s = await real.json();
    Object.assign(s, { queue_sent: 1500, queue_delivered: 1450, queue_read: 1203, queue_dead: 12, queue_canceled: 9 });
    await route.fulfill({ response: real, json: s });
  });
  await eventually(async () => (await text(page, '#cSent')) === '1500', 15000, 'the routed status');
  assert.equal(await text(page, '#cDelivered'), '1450');
  assert.equal(await text(page, '#cRead'), '1203');
  assert.equal(await text(page, '#cDead'), '3');
  assert.match(await text(page, '#cDeadSub'), /· 9 canceled$/);
});

test('settings: switches, templates and the safety level are saved; quiet hours survive polling; bad input is refused', async (t) => {
  const { base, box } = await stack(t);
  let page = await openPage(t, base);
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });
  await page.click('nav [data-tab=settings]');
  await page.locator('#tpl-sales').evaluate((ta) => ta.value.length > 0 || new Promise((r) => setTimeout(r, 500)));

  await page.check('#sw-send_sales_msg');
  await page.locator('#toast', { hasText: 'Setting saved ✅' }).waitFor();
  await eventually(() => api(box, 'GET', '/api/settings/templates').send_sales_msg === true, 10000, 'switch saved');
  // Send on save: off until turned on, per voucher kind; reports are never saved and have none.
  assert.equal(await page.isChecked('#sw-send_sales_on_save'), false);
  await page.check('#sw-send_sales_on_save');
  await eventually(() => api(box, 'GET', '/api/settings/templates').send_sales_on_save === true, 10000, 'send on save saved');
  assert.equal(api(box, 'GET', '/api/settings/templates').send_receipt_on_save, false);
  assert.equal(await page.locator('#sw-send_ledger_on_save').count(), 0);

  await page.fill('#tpl-sales', 'Namaste {PartyName}, invoice ');
  await page.locator('#tpl-sales').evaluate((ta) => ta.setSelectionRange(ta.value.length, ta.value.length));
  await page.click('[data-area=sales] [data-ph="{VoucherNo}"]');
  await page.click('#saveTpl');
  await page.locator('#tplMsg', { hasText: 'Templates saved successfully!' }).waitFor();
  assert.equal(api(box, 'GET', '/api/settings/templates').sales, 'Namaste {PartyName}, invoice {VoucherNo}');

  // An empty template is refused beside its field; the saved text stays.
  await page.click('[data-pane=receipt]');
  await page.fill('#tpl-receipt', '   ');
  await page.click('#saveTpl');
  assert.match(await text(page, '#err-receipt'), /Receipts template cannot be empty/);
  assert.notEqual(api(box, 'GET', '/api/settings/templates').receipt.trim(), '');

  // The safety level scales the limits the service works to.
  await page.click('nav [data-tab=dashboard]');
  // The full daily figure is no cap: the count stands alone.
  await eventually(async () => (await text(page, '#dailyLine')) === 'Sent today: 0', 10000, 'the count alone');
  await page.click('nav [data-tab=settings]');
  await page.selectOption('#safety', 'ultra_safe');
  await page.locator('#toast', { hasText: 'Safety Level saved ✅' }).waitFor();
  await page.click('nav [data-tab=dashboard]');
  await page.locator('#dailyLine', { hasText: 'of 40,000 allowed' }).waitFor({ timeout: 10000 });

  await page.reload();
  await page.click('nav [data-tab=settings]');
  await eventually(async () => (await page.inputValue('#tpl-sales')) === 'Namaste {PartyName}, invoice {VoucherNo}', 10000, 'template after reload');
  assert.equal(await page.isChecked('#sw-send_sales_msg'), true);
  assert.equal(await page.inputValue('#safety'), 'ultra_safe');
  await screenshots(page, 'settings');

  // Quiet hours: an edit stays in the form across safety polls and is saved.
  await page.click('nav [data-tab=dashboard]');
  await page.check('#qhOn');
  await page.locator('#qhMsg', { hasText: 'Saved' }).waitFor();
  await page.selectOption('#qhFrom', '9');
  await page.locator('#qhMsg', { hasText: 'Saved' }).waitFor();
  await page.selectOption('#qhTo', '19');
  await page.waitForTimeout(6000); // more than one safety poll
  assert.equal(await page.inputValue('#qhFrom'), '9');
  assert.equal(await page.inputValue('#qhTo'), '19');
  assert.deepEqual(api(box, 'GET', '/api/safety/quiet-hours'), { enabled: true, end_hour: 19, start_hour: 9 });

  // 25:00 (a hand-edited form) gets the service's refusal beside the lists; nothing changes.
  await page.locator('#qhTo').evaluate((sel) => sel.add(new Option('25:00', '25')));
  await page.selectOption('#qhTo', '25');
  await eventually(async () => (await text(page, '#qhMsg')).length > 0 && (await page.getAttribute('#qhMsg', 'class')) === 'err', 10000, 'refusal shown');
  assert.match(await text(page, '#qhMsg'), /hour/i);
  assert.deepEqual(api(box, 'GET', '/api/safety/quiet-hours'), { enabled: true, end_hour: 19, start_hour: 9 });
  await page.waitForTimeout(5500);
  assert.equal(await page.inputValue('#qhTo'), '25', 'the refused edit stays for the user to fix');
});

test('the offline banner comes with a stopped service, Start Service brings it back, and the page stays usable', async (t) => {
  const { base, svc, stand } = await stack(t);
  const page = await openPage(t, base);
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });
  // Calls in flight when the service dies are answered 502 by the tray; the page shows the banner.
  page.allowed.push(/status of 502/);

  await page.evaluate(() => new MutationObserver((_, obs) => {
    if (!document.getElementById('offline').hidden) { window.offlineAt = Date.now(); obs.disconnect(); }
  }).observe(document.getElementById('offline'), { attributes: true }));
  await svc.stop();
  const stoppedAt = Date.now();
  await page.locator('#offline').waitFor({ state: 'visible', timeout: 10000 });
  const shownAfter = (await page.evaluate(() => window.offlineAt)) - stoppedAt;
  assert.equal(await text(page, '#pill'), 'service offline');
  assert.equal(await text(page, '#statusLine'), 'Service is not running.');
  assert.equal(await text(page, '#safetyBadge'), 'unknown', 'no "protected" while the service cannot say');
  assert.equal(await page.locator('#content').evaluate((el) => getComputedStyle(el).opacity), '0.4');
  // The WhatsApp card no longer claims a connection it cannot know about.
  assert.equal(await text(page, '#waBadge'), 'unknown');
  assert.equal(await text(page, '#waMain'), 'Service is not running — WhatsApp status unknown');
  await screenshots(page, 'offline');
  console.log(`# offline banner shown ${shownAfter} ms after the service exited`);

  // Tabs and forms still work while offline (the content is dimmed, the sidebar is not).
  await page.click('nav [data-tab=activity]');
  assert.equal(await text(page, '#title'), 'Activity');
  await page.click('#startSvc');
  await page.locator('#toast', { hasText: 'Starting service — please accept the prompt if it appears.' }).waitFor();
  await page.locator('#offline').waitFor({ state: 'hidden', timeout: 40000 });
  assert.ok(existsSync(stand.log('systemctl')), 'the tray asked the service manager');
  assert.equal(await text(page, '#statusLine'), 'Service running locally on this PC');
  await page.click('nav [data-tab=dashboard]');
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });
});

test('report and suggestion forms refuse an empty description and show the endpoint\'s answer', async (t) => {
  const { base } = await stack(t);
  const page = await openPage(t, base, { width: 390, height: 844 });
  page.allowed.push(/status of 502/);
  await page.click('#navReport');
  await page.click('#repSubmit');
  assert.equal(await text(page, '#repMsg'), 'Please describe the issue.');
  await page.fill('#repDesc', 'QR does not show');
  await page.click('#repSubmit');
  // The issue endpoint points at a closed local port in tests.
  await page.locator('#repMsg', { hasText: '✗ Could not reach the issue reporting service. Check your internet.' }).waitFor({ timeout: 30000 });
  await screenshots(page, 'report', false);
  await page.click('#repCancel');
  await page.click('#navSuggest');
  assert.equal(await text(page, '#repTitle'), 'Share a Suggestion');
});

test('reminders: test connection, scan, send, cancel and history against the fake Tally', async (t) => {
  const { base, box } = await stack(t);
  const tally = spawn(fakeTallyBin, [], { env: box.env, stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => tally.stdin.end());
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    tally.stdout.on('data', (c) => { buf += c; if (buf.includes('\n')) resolve(JSON.parse(buf.split('\n')[0]).port); });
    tally.on('exit', (code) => reject(new Error(`fake-tally exited with ${code}`)));
  });
  const page = await openPage(t, base);
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });
  await page.click('nav [data-tab=reminders]');
  const before = api(box, 'GET', '/api/reminders/config');

  await page.fill('#rHost', '127.0.0.1');
  await page.fill('#rPort', String(port));
  await page.click('#testTally');
  await page.locator('#tallyBadge', { hasText: 'Connected ✅' }).waitFor({ timeout: 15000 });
  assert.equal(await text(page, '#tallyResult'), 'Active Companies: Acme Traders');

  // A typo in the minimum amount is refused beside the field and nothing is saved.
  await page.fill('#rMin', '5OO');
  await page.click('#rSave');
  assert.match(await text(page, '#rMinErr'), /number/);
  assert.deepEqual(api(box, 'GET', '/api/reminders/config'), before);

  await page.fill('#rMin', '1,000');
  await page.fill('#rGrace', '0');
  await page.fill('#rExcl', 'A , , B,');
  await page.fill('#rHour', '0');
  await page.fill('#rMinute', '5');
  assert.equal(await text(page, '#r12'), '(12:05 AM)');
  // While automation is off no next run is announced, and the send button's rule is said.
  assert.equal(await text(page, '#rNext'), 'Automatic reminders are off: nothing runs by itself.');
  assert.equal(await page.locator('#rSendOff').isVisible(), true);
  await page.check('#rEnabled');
  await page.locator('#toast', { hasText: 'Reminder settings saved ✅' }).waitFor();
  assert.equal(await text(page, '#autoBadge'), 'Automation Active');
  assert.match(await text(page, '#autoBanner'), /every day at 12:05 AM/);
  assert.match(await text(page, '#rNext'), /^Next automated run: in (\d+ hr )?\d+ min \(\w{3}, \d{1,2} \w{3} at 12:05 AM\)$/);
  const saved = api(box, 'GET', '/api/reminders/config');
  assert.equal(saved.enabled, true);
  assert.equal(saved.tally_host, '127.0.0.1');
  assert.equal(saved.tally_port, port);
  assert.equal(saved.min_overdue_amount, 1000);
  assert.equal(saved.grace_period_days, 1);
  assert.deepEqual(saved.excluded_parties, ['A', 'B']);
  assert.equal(saved.batch_size, 0);
  assert.equal(await page.inputValue('#rGrace'), '1');
  assert.equal(await page.inputValue('#rExcl'), 'A, B');

  await page.click('#rScan');
  await page.locator('#toast', { hasText: 'overdue parties found' }).waitFor({ timeout: 30000 });
  const row = (name) => page.locator('#previewRows tr', { hasText: name }).first().innerText();
  const sharma = await row('Sharma Traders');
  assert.match(sharma, /\+91 98765 43210/);
  assert.match(sharma, /₹10,000\.00/);
  assert.match(sharma, /Ready ✅/);
  assert.match(sharma, /Acme Traders/);
  // A landline is shown as it is and never counts as a mobile.
  const landline = await row('Landline Only');
  assert.match(landline, /022-2345678/);
  assert.match(landline, /No mobile number/);

  await page.click('#rSend');
  const queued = await page.locator('#toast', { hasText: 'reminders queued! ✅ (Check Activity tab for live countdown)' }).innerText({ timeout: 60000 });
  const n = Number(/^(\d+) reminders/.exec(queued)[1]);
  assert.ok(n >= 2, queued);
  await page.locator('#histRows tr', { hasText: 'Sharma Traders / Sharma & Sons' }).waitFor();
  assert.match(await page.locator('#histRows tr', { hasText: 'Sharma Traders / Sharma & Sons' }).innerText(), /\+919876543210[\s\S]*Acme Traders[\s\S]*₹[\d,]+\.\d\d[\s\S]*Queued/);
  await screenshots(page, 'reminders');

  await page.click('nav [data-tab=activity]');
  await page.locator('#actRows tr', { hasText: 'Anti-Ban Protection' }).first().waitFor({ timeout: 10000 });
  await page.click('nav [data-tab=reminders]');
  await page.click('#rCancel');
  const canceled = await page.locator('#toast', { hasText: /reminders? canceled! 🚫/ }).innerText({ timeout: 15000 });
  assert.ok(Number(/^(\d+)/.exec(canceled)[1]) >= 1, canceled);
  const left = api(box, 'GET', '/api/queue/list').items.filter((i) => i.voucher === 'reminder' && (i.status === 'pending' || i.status === 'sending'));
  assert.deepEqual(left, []);

  // With automation off, Send Reminders says why and, once the user agrees, turns it on and sends.
  await page.uncheck('#rEnabled');
  await page.locator('#toast', { hasText: 'Reminder settings saved ✅' }).waitFor();
  assert.equal(api(box, 'GET', '/api/reminders/config').enabled, false);
  const asked = [];
  page.on('dialog', (d) => asked.push(d.message()));
  await page.click('#rSend');
  await page.locator('#toast', { hasText: /reminders? queued/ }).waitFor({ timeout: 60000 });
  assert.match(asked.join('\n'), /Automatic reminders are off/);
  assert.equal(api(box, 'GET', '/api/reminders/config').enabled, true);
});

test('failed rows name their party and say why in plain words; no resend for a number not on WhatsApp', async (t) => {
  const { base, box } = await stack(t, { PARLEVO_SIM_NOT_ON_WHATSAPP: '919876500001', PARLEVO_SIM_RESTRICTED: '919876500002' });
  const pdf = path.join(box.dir, 'Invoice 7.pdf');
  writeFileSync(pdf, '%PDF-1.4\n% stand-in invoice\n');
  const page = await openPage(t, base);
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });
  const send = (to, type, party) => {
    const r = sendJSON(box.env, ['voucher', '--to', to, '--type', type, '--path', pdf, '--message', `__TEMPLATE__[PartyName]${party}[VoucherNo]V-7[Amount]Rs. 2,500`]);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    return r.body.message_id;
  };
  const absent = send('9876500001', 'sale', 'Gupta Stores');
  const refused = send('9876500002', 'ledger', 'Verma & Co');
  await page.click('nav [data-tab=activity]');
  const row = (id) => page.locator(`#actRows tr[data-id="${id}"]`);
  await page.locator(`#actRows tr[data-id="${absent}"][data-status="dead"]`).waitFor({ timeout: 30000 });
  await page.locator(`#actRows tr[data-id="${refused}"][data-status="dead"]`).waitFor({ timeout: 30000 });

  const cases = [
    [absent, 'Gupta Stores', /^This number is not on WhatsApp\./, /is not registered on WhatsApp/, false],
    [refused, 'Verma & Co', /did not let this number start a new chat/, /\(463\)/, true],
  ];
  for (const [id, party, plain, technical, resend] of cases) {
    const cells = row(id).locator('td');
    assert.match(await cells.nth(1).innerText(), new RegExp('^' + party));
    assert.match(await cells.nth(2).innerText(), /V-7 · ₹2,500\.00/);
    assert.equal(await cells.nth(3).innerText(), 'Failed');
    assert.match(await row(id).locator('.why').innerText(), plain);
    assert.equal(await row(id).locator('details.tech').getAttribute('open'), null, 'the technical text waits behind details');
    await row(id).locator('details.tech summary').click();
    assert.match(await row(id).locator('details.tech div').innerText(), technical);
    assert.equal(await row(id).getByRole('button', { name: 'Resend' }).count(), resend ? 1 : 0, party);
  }
  await screenshots(page, 'activity-failed');

  // Removing an item that never went out says so, not "deleted for everyone".
  await row(absent).getByRole('button', { name: 'Remove' }).click();
  await page.locator('#toast', { hasText: 'Removed from the queue' }).waitFor();
  await page.locator(`#actRows tr[data-id="${absent}"][data-status="deleted"]`).waitFor({ timeout: 10000 });

  // The safety card lists the number once, with one "+", in proper words.
  await page.click('nav [data-tab=dashboard]');
  await page.locator('#invalidText', { hasText: '1 number is not on WhatsApp.' }).waitFor({ timeout: 15000 });
  await page.click('#invalidToggle');
  assert.match(await text(page, '#invalidList'), /^\+91[^+]*$/);
});

test('a paused queue: the badge shows the pause and its end, and waiting items say they wait for it', async (t) => {
  const absent = ['919876500011', '919876500012', '919876500013', '919876500014', '919876500015'];
  const { base, box } = await stack(t, { PARLEVO_SIM_NOT_ON_WHATSAPP: absent.join(',') });
  const page = await openPage(t, base);
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });
  // Five failed sends in a row pause sending to protect the account.
  for (const to of absent) {
    const r = sendJSON(box.env, ['message', '--to', to, '--text', 'Namaste']);
    assert.equal(r.code, 0, r.stdout + r.stderr);
  }
  await page.locator('#pill', { hasText: /^sending paused until \d{1,2}:\d\d\s?[ap]m$/i }).waitFor({ timeout: 60000 });
  assert.equal(await text(page, '#safetyBadge'), 'paused');
  assert.match(await text(page, '#pauseText'), /Automatically resumes in .+ \(\d{1,2}:\d\d\s?[ap]m\)\./i);
  const waiting = sendJSON(box.env, ['message', '--to', '9876500020', '--text', 'Namaste']);
  assert.equal(waiting.code, 0, waiting.stdout + waiting.stderr);
  await page.click('nav [data-tab=activity]');
  await page.locator(`#actRows tr[data-id="${waiting.body.message_id}"]`, { hasText: 'Waits until sending resumes' }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#actRows tr', { hasText: 'Sending now…' }).count(), 0);
  await screenshots(page, 'activity-paused');
  await page.click('nav [data-tab=dashboard]');
  await screenshots(page, 'dashboard-paused');
  await page.click('#resumeBtn');
  await page.locator('#pill', { hasText: 'ready to send' }).waitFor({ timeout: 15000 });
});

test('without internet the WhatsApp card, parlevo-send qr and the internet check all say why', async (t) => {
  // Something that answers the internet probe, so that only the WhatsApp side is cut.
  const probe = net.createServer((c) => c.end()).listen(0, '127.0.0.1');
  await once(probe, 'listening');
  t.after(() => probe.close());
  const { base, box } = await stack(t, { PARLEVO_SIM_OFFLINE: '1', PARLEVO_INTERNET_PROBE: `127.0.0.1:${probe.address().port}` });
  const page = await openPage(t, base);
  await page.locator('#waDetail', { hasText: 'cannot reach WhatsApp: no internet connection?' }).waitFor({ timeout: 20000 });
  assert.match(await text(page, '#waDetail'), /Last attempt \d\d:\d\d:\d\d, next \d\d:\d\d:\d\d\./);
  await page.locator('#waBadge', { hasText: 'cannot reach WhatsApp' }).waitFor({ timeout: 5000 });
  await page.locator('#pill', { hasText: 'WhatsApp unreachable' }).waitFor({ timeout: 5000 });
  await screenshots(page, 'whatsapp-offline');

  const qr = send(box.env, ['qr', '--wait', '3']);
  assert.notEqual(qr.code, 0);
  assert.match(qr.stderr, /cannot reach WhatsApp: no internet connection\?/);

  await page.click('#fixBtn');
  await page.locator('#diagClose').waitFor({ state: 'visible', timeout: 30000 });
  const internet = page.locator('#diagRows .diagrow', { hasText: 'Internet Connection' });
  assert.match(await internet.innerText(), /WhatsApp tak nahi pahunch pa rahe[\s\S]*Problem/);
  await page.click('#diagClose');
});

test('the phone layout: QR above the fold, link by phone number, every tab reachable; the Spoke choice changes nothing until saved', async (t) => {
  // The simulated phone links 30 s after the first QR: time for the code and the checks first.
  const { base } = await stack(t, { PARLEVO_SIM_PAIR_SECONDS: '30' });
  const page = await openPage(t, base, { width: 390, height: 844 });
  await page.locator('#qrImg[src^="data:image/png;base64,"]').waitFor({ timeout: 20000 });
  assert.equal(await text(page, '#waBadge'), 'scan QR');

  // The QR is whole above the fold, and the steps point up at it.
  const qrBox = await page.locator('#qrBox').boundingBox();
  assert.ok(qrBox.y + qrBox.height <= 844, `QR ends at ${qrBox.y + qrBox.height}`);
  assert.match(await text(page, '.howto > ol'), /QR above/);

  // Linking by phone number: a landline is refused in words; a mobile gets the code, large, with the steps.
  await page.locator('#pairBox summary').click();
  await page.fill('#pairPhone', '011 2345 6789');
  await page.click('#pairGet');
  await page.locator('#pairErr', { hasText: 'landline' }).waitFor({ timeout: 10000 });
  await page.fill('#pairPhone', '+91 98765 43210');
  await page.click('#pairGet');
  await page.locator('#pairResult').waitFor({ state: 'visible', timeout: 15000 });
  assert.match(await text(page, '#pairCodeBig'), /^[0-9A-Z]{4}-[0-9A-Z]{4}$/);
  assert.match(await text(page, '#pairResult'), /Link with phone number instead/);
  await screenshots(page, 'pair-phone');

  // Every navigation entry lies within the screen, and each tab opens.
  const nav = await page.locator('nav').evaluate((n) => ({ scroll: n.scrollWidth, client: n.clientWidth }));
  assert.ok(nav.scroll <= nav.client, JSON.stringify(nav));
  for (const b of await page.locator('nav button').all()) {
    const box = await b.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `${await b.innerText()} at ${box.x}+${box.width}`);
  }
  for (const [tab, title] of [['settings', 'Settings'], ['activity', 'Activity'], ['reminders', 'Reminders'], ['dashboard', 'Dashboard']]) {
    await page.click(`nav [data-tab=${tab}]`);
    assert.equal(await text(page, '#title'), title);
    if (tab === 'settings') {
      // All three switches of a voucher type are on screen, the last one too.
      const last = await page.locator('#switchRows tr').first().locator('td').last().boundingBox();
      assert.ok(last.x + last.width <= 390, `the last switch column ends at ${last.x + last.width}`);
    }
  }
  await page.click('#navSuggest');
  assert.equal(await text(page, '#repTitle'), 'Share a Suggestion');
  await page.click('#repCancel');

  // Choosing Spoke shows its fields and nothing else changes before Save Mode.
  await page.check('input[name=mode][value=spoke]');
  assert.equal(await page.locator('#spokeFields').isVisible(), true);
  assert.equal(await page.locator('#waCard').isVisible(), true);
  assert.equal(await page.locator('#safetyCard').isVisible(), true);
  assert.equal(await page.locator('#spokeBanner').isVisible(), false);
  assert.equal(await text(page, '#pill'), 'scan QR');
  await page.locator('#hubConn', { hasText: 'Save Mode' }).waitFor({ timeout: 10000 });
  assert.doesNotMatch(await page.locator('body').innerText(), /Cannot reach Hub at \./);
  await page.check('input[name=mode][value=standalone]');

  // Once the phone links, the card says what to do next.
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#waNext').isVisible(), true);
  assert.equal(await page.locator('#pairResult').isHidden(), true);
});

test('reminders: UPI request, gentle notes and what reminders brought in, against the fake Tally', async (t) => {
  const { base, box } = await stack(t);
  const tally = spawn(fakeTallyBin, [], { env: box.env, stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => tally.stdin.end());
  const lines = [];
  let waiting = null;
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    tally.stdout.on('data', (c) => {
      buf += c;
      for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) {
        const msg = JSON.parse(buf.slice(0, i));
        if ('port' in msg) resolve(msg.port); else { lines.push(msg); waiting?.(); }
      }
    });
    tally.on('exit', (code) => reject(new Error(`fake-tally exited with ${code}`)));
  });
  // A payment in Tally: the bill's closing balance changes.
  const pay = async (bill, closing) => {
    const seen = new Promise((resolve) => { waiting = resolve; });
    tally.stdin.write(`bill ${bill} ${closing}\n`);
    await seen;
    assert.equal(lines.at(-1).found, true, bill);
  };
  const page = await openPage(t, base);
  await page.locator('#waBadge', { hasText: 'connected' }).waitFor({ timeout: 30000 });
  await page.click('nav [data-tab=reminders]');
  await page.fill('#rHost', '127.0.0.1');
  await page.fill('#rPort', String(port));

  // A UPI ID that is not one is refused beside the field and nothing is saved.
  const before = api(box, 'GET', '/api/reminders/config');
  await page.fill('#rUpi', 'acme traders@okhdfcbank');
  await page.click('#rSave2');
  assert.match(await text(page, '#rUpiErr'), /should look like name@bank/);
  assert.deepEqual(api(box, 'GET', '/api/reminders/config'), before);

  await page.fill('#rUpi', 'acmetraders@okhdfcbank');
  await page.fill('#rPreDue', '30');
  assert.equal(await text(page, '#rPreDueHint'), 'On: each bill gets one friendly note 30 days before its due date. 0 = off.');
  await page.check('#rEnabled');
  await page.locator('#toast', { hasText: 'Reminder settings saved ✅' }).waitFor();
  const saved = api(box, 'GET', '/api/reminders/config');
  assert.equal(saved.upi_id, 'acmetraders@okhdfcbank');
  assert.equal(saved.pre_due_days, 30);
  assert.match(saved.pre_due_template, /falls due on \{DueDate\}/);

  // The preview marks who would get which reminder.
  await page.click('#rScan');
  await page.locator('#toast', { hasText: /overdue parties found, 1 due soon/ }).waitFor({ timeout: 30000 });
  assert.match(await page.locator('#previewRows tr', { hasText: 'Future Ltd' }).innerText(), /Gentle · due in 29 days/);
  assert.match(await page.locator('#previewRows tr', { hasText: 'Sharma Traders' }).first().innerText(), /Overdue/);

  const queued = api(box, 'POST', '/api/reminders/trigger');
  assert.ok(queued.queued >= 3, JSON.stringify(queued));
  const items = api(box, 'GET', '/api/queue/list').items.filter((i) => i.voucher === 'reminder');
  const sharmaItem = items.find((i) => i.recipient === '919876543210');
  assert.match(sharmaItem.text, /Pay by UPI: upi:\/\/pay\?pa=acmetraders@okhdfcbank&pn=Acme%20Traders&am=12500\.00&cu=INR&tn=Acme%20Traders%20dues/);
  assert.match(items.find((i) => i.recipient === '919000000001').text, /A friendly note that Rs. 3,000\.00 to Acme Traders falls due on/);

  // Sharma pays ₹6,000 of INV-101, राम कुमार pays R-1 in full; the next scan sees it.
  await pay('INV-101', '-4000.00');
  await pay('R-1', '0');
  api(box, 'POST', '/api/reminders/trigger');
  await page.click('#collRefresh');
  await page.locator('#coll7', { hasText: '₹7,200.00' }).waitFor({ timeout: 15000 });
  assert.equal(await text(page, '#coll30'), '₹7,200.00');
  assert.match(await page.locator('#collRows tr', { hasText: 'राम कुमार' }).innerText(), /Paid[\s\S]*₹1,200\.00[\s\S]*Paid on .*same day/);
  assert.match(await page.locator('#collRows tr', { hasText: 'Sharma Traders' }).innerText(), /Part-paid[\s\S]*₹6,000\.00[\s\S]*Part-paid on/);
  assert.match(await page.locator('#collRows tr', { hasText: 'Future Ltd' }).innerText(), /Not yet/);
  await page.locator('#histRows tr', { hasText: 'राम कुमार' }).waitFor();
  assert.match(await page.locator('#histRows tr', { hasText: 'राम कुमार' }).innerText(), /Paid on/);
  assert.match(await page.locator('#histRows tr', { hasText: 'Sharma Traders' }).innerText(), /Part-paid ₹6,000\.00 on/);
  assert.match(await page.locator('#histRows tr', { hasText: 'Future Ltd' }).innerText(), /Gentle/);
  await screenshots(page, 'reminders-collections');
  // The new cards close up at the phone's width, as a shop owner sees them there.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const card of ['upiCard', 'gentleCard', 'collCard']) await page.locator('#' + card).screenshot({ path: path.join(shotDir, `reminders-${card}-phone.png`) });
});
