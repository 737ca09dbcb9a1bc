// The tray's dashboard server in front of a real service (simulated WhatsApp): the signed proxy
// and its caller checks, the status snapshot and the watchdog, single instance and the published
// address, the release check over HTTPS, and bad input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { eventually, sandbox, sendJSON, Service } from '../lib/harness.mjs';
import { desktopStandIns, request, status, Tray } from '../lib/tray.mjs';

// Everything a test starts is stopped by one teardown, in order: trays first (so no watchdog
// starts a service again), then services, whether the test or a stand-in started them, then files.
function setup(t, extraEnv = {}) {
  const box = sandbox();
  const stand = desktopStandIns(box);
  const env = { ...box.env, ...stand.env, PARLEVO_WEB_PROBES: 'http://127.0.0.1:9/', PARLEVO_RELEASE_URL: 'http://127.0.0.1:9', ...extraEnv };
  const trays = [];
  const services = [];
  t.after(async () => {
    for (const tray of trays) await tray.stop();
    killPidFile(stand.pidFile);
    for (const svc of services) await svc.stop();
    box.cleanup();
  });
  return {
    box, stand, env,
    tray: (trayEnv, args) => { const tr = new Tray(trayEnv, args); trays.push(tr); return tr; },
    service: () => { const svc = new Service(box.env); services.push(svc); return svc; },
  };
}

function readLog(file) {
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

function killPidFile(file) {
  for (const pid of readLog(file)) {
    try { process.kill(Number(pid), 'SIGKILL'); } catch { /* already gone */ }
  }
}

function publishedDashboard(box) {
  const hive = JSON.parse(readFileSync(path.join(box.env.PARLEVO_REGISTRY_DIR, 'HKEY_CURRENT_USER.json'), 'utf8'));
  return hive.keys.Software.keys.Parlevox.values;
}

test('the proxy relays signed calls, refuses foreign callers, and the watchdog restarts a dead service', async (t) => {
  const { stand, box, env, tray: startTray, service } = setup(t);
  const svc = service();
  await svc.waitForMsg('service ready');
  const tray = startTray(env, ['-no-browser', '-port', '0']);
  const base = await tray.url();

  const list = await request(new URL('/proxy/api/queue/list?limit=200', base));
  assert.equal(list.status, 200, list.body);
  assert.equal(list.headers['content-type'], 'application/json');
  assert.ok(Array.isArray(JSON.parse(list.body).items), list.body);

  // A send from another site's page, or addressed by another host name, never reaches the service.
  const send = JSON.stringify({ recipient: '9876543210', message: 'from a foreign page' });
  const port = new URL(base).port;
  for (const headers of [{ Origin: 'http://evil.example' }, { Host: `evil.example:${port}` }]) {
    const r = await request(new URL('/proxy/api/send-message', base), { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: send });
    assert.equal(r.status, 403);
    assert.equal(r.body, 'forbidden\n');
  }
  const queued = sendJSON(box.env, ['call', 'GET', '/api/queue/list?limit=200']);
  assert.equal(queued.code, 0, queued.stderr);
  assert.deepEqual(queued.body.items, []);
  assert.ok(!tray.lines.some((l) => l.msg?.startsWith('proxy:')), 'the tray never called the service');

  const up = await eventually(async () => { const s = await status(base); return s.reachable && s; }, 20000, 'reachable');
  assert.equal(up.service_version, '1.0.32');

  // Killed: the first snapshot taken after the kill says so.
  const killedAt = Date.now();
  await svc.stop('SIGKILL');
  const down = await eventually(async () => {
    const s = await status(base);
    return Date.parse(s.updated_at) > killedAt && s;
  }, 20000, 'a refresh after the kill');
  assert.equal(down.reachable, false);
  assert.match(down.last_error, /127\.0\.0\.1/);
  assert.equal(down.update_available, false);

  // The watchdog asks the service manager to start the service, which comes back.
  await eventually(() => readLog(stand.log('systemctl')).length > 0, 30000, 'watchdog restart');
  assert.equal(readLog(stand.log('systemctl'))[0], 'start --no-ask-password parlevox.service');
  const back = await eventually(async () => { const s = await status(base); return s.reachable && s; }, 30000, 'reachable again');
  assert.equal(back.whatsapp_state.length > 0, true);
  assert.ok(tray.lines.some((l) => l.msg === 'watchdog: service restarted'));
});

test('a second tray opens the published dashboard and exits; a taken 8376 gives another port', async (t) => {
  const { box, stand, env, tray: startTray } = setup(t);
  // Hold 8376 for the test; if something else holds it already the result is the same.
  const blocker = net.createServer();
  await new Promise((resolve) => { blocker.once('error', resolve); blocker.listen(8376, '127.0.0.1', resolve); });
  t.after(() => blocker.close());

  const first = startTray(env, ['-no-browser']);
  const url = await first.url();
  assert.notEqual(new URL(url).port, '8376');
  assert.ok(first.lines.some((l) => l.msg === 'preferred port 8376 busy, allocating dynamic loopback port'));
  const published = await eventually(() => { try { return publishedDashboard(box).DashboardPort && publishedDashboard(box); } catch { return undefined; } }, 10000, 'published');
  assert.equal(published.DashboardURL.data, url);
  assert.equal(String(published.DashboardPort.data), new URL(url).port);
  assert.ok(existsSync(path.join(env.XDG_CONFIG_HOME, 'autostart', 'parlevox.desktop')));

  const second = startTray(env, []);
  const exit = await second.exited;
  assert.deepEqual(exit, { code: 0, signal: null });
  // The opener runs on after the second tray has exited.
  await eventually(() => readLog(stand.log('xdg-open')).length > 0, 10000, 'the browser opener');
  assert.deepEqual(readLog(stand.log('xdg-open')), [url]);
  assert.equal(first.exit, undefined, 'the first tray keeps running');
});

test('the release check reads a manifest over HTTPS and never holds /status back', async (t) => {
  const { box, env, tray: startTray, service } = setup(t);
  const key = path.join(box.dir, 'key.pem');
  const cert = path.join(box.dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  let mode = 'serve';
  const hung = new Set();
  const release = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    if (mode === 'hang') { hung.add(res); return; }
    assert.equal(req.url, '/updates/manifest.json');
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ version: 'v1.0.33', url: 'https://127.0.0.1/x.msi' }));
  });
  await new Promise((r) => release.listen(0, '127.0.0.1', r));
  t.after(() => { for (const res of hung) res.destroy(); release.close(); });

  const svc = service();
  await svc.waitForMsg('service ready');
  const trayEnv = { ...env, PARLEVO_RELEASE_URL: `https://127.0.0.1:${release.address().port}`, PARLEVO_CA_FILE: cert };
  const tray = startTray(trayEnv, ['-dashboard', '-port', '0']);
  const base = await tray.url();

  const found = await eventually(async () => { const s = await status(base); return s.update_available && s; }, 20000, 'update found');
  assert.equal(found.latest_version, '1.0.33');
  assert.equal(found.service_version, '1.0.32');

  // A release server that stops answering: /status answers from the snapshot while the check
  // waits, and the check clears the notice when its budget runs out.
  mode = 'hang';
  const check = request(new URL('/check-updates', base));
  await eventually(() => hung.size > 0, 10000, 'the check to reach the release server');
  const meanwhile = await status(base);
  assert.equal(meanwhile.update_available, true);
  assert.ok(hung.size > 0 && [...hung].every((res) => !res.writableEnded), 'the check was still waiting');
  const cleared = JSON.parse((await check).body);
  assert.equal(cleared.update_available, false);
  assert.equal(cleared.latest_version, undefined);
});

test('bad input: an unpublished service, a huge proxy body and a malformed issue report', async (t) => {
  const { env, tray: startTray, service } = setup(t);
  const tray = startTray(env, ['-dashboard', '-port', '0']);
  const base = await tray.url();

  assert.ok(!existsSync(path.join(env.XDG_CONFIG_HOME, 'autostart')), 'a dashboard-only run registers no autostart');
  const unpublished = await eventually(async () => { const s = await status(base); return s.last_error && s; }, 20000, 'first refresh');
  assert.equal(unpublished.reachable, false);
  assert.equal(unpublished.last_error, 'handshake: service has not published port/secret');

  const svc = service();
  await svc.waitForMsg('service ready');
  await eventually(async () => (await status(base)).reachable, 20000, 'reachable');

  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${tray.proc.pid}/status`, 'utf8'))[1]) * 1024;
  const before = rss();
  const big = Buffer.alloc(48 << 20, 0x61);
  const r = await request(new URL('/proxy/api/send-message', base), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: big });
  // The first MiB reached the service, which refused it as the JSON it is not.
  assert.equal(r.status, 400, r.body);
  assert.ok(rss() - before < 24 << 20, `tray grew by ${rss() - before} bytes for a ${big.length}-byte body`);

  const bad = await request(new URL('/report-issue', base), { method: 'POST', body: '{"description": "unterminated' });
  assert.equal(bad.status, 400);
  assert.equal(bad.body, 'invalid json\n');
  assert.equal(tray.exit, undefined);
});
