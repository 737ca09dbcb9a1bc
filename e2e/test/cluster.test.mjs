// An office LAN in two network namespaces: a hub and a spoke, each a real parlevo-svc with its
// own data directory, pairing, forwarding documents, following the hub's status and address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, sandbox, sendBin, Service, svcBin } from '../lib/harness.mjs';
import { makeLan, netnsSupport } from '../lib/netns.mjs';

const tool = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'lib', 'cluster_tool.mjs');
const support = netnsSupport();
const skip = support.ok ? false : support.reason;
if (skip) console.log(`# cluster tests skipped: ${skip}`);

let lan, hubBox, spokeBox, hub, spoke;

function startHub() {
  hub = new Service(hubBox.env, [], svcBin, ['ip', 'netns', 'exec', lan.hubNs]);
  return hub.waitForMsg('service ready');
}

function startSpoke() {
  spoke = new Service(spokeBox.env, [], svcBin, ['ip', 'netns', 'exec', lan.spokeNs]);
  return spoke.waitForMsg('service ready');
}

// parlevo-send inside a namespace, against that namespace's service.
function call(box, ns, args) {
  const r = spawnSync('ip', ['netns', 'exec', ns, sendBin, ...args], { env: box.env, encoding: 'utf8', timeout: 90000 });
  let body;
  try { body = JSON.parse(r.stdout); } catch { body = undefined; }
  return { code: r.status, stdout: r.stdout, stderr: r.stderr, body };
}
const onSpoke = (args) => call(spokeBox, lan.spokeNs, args);
const onHub = (args) => call(hubBox, lan.hubNs, args);

function toolIn(ns, op, args) {
  const r = spawnSync('ip', ['netns', 'exec', ns, process.execPath, tool, op, JSON.stringify(args)], { encoding: 'utf8', timeout: 30000 });
  return r.stdout ? JSON.parse(r.stdout) : { error: r.stderr };
}

function sentOnHub() {
  const file = path.join(hubBox.dataDir, 'simulator', 'sent.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

function spokeConfig() {
  return JSON.parse(readFileSync(path.join(spokeBox.dataDir, 'cluster.json'), 'utf8'));
}

// Headers of a request signed with the cluster secret, as a spoke signs it.
function signed(secretHex, method, urlPath, body) {
  const ts = Math.floor(Date.now() / 1000);
  const nonce = randomBytes(16).toString('hex');
  const canonical = [method, urlPath, String(ts), nonce, createHash('sha256').update(body).digest('hex')].join('\n');
  const sig = createHmac('sha256', Buffer.from(secretHex, 'hex')).update(canonical).digest('hex');
  return { 'X-Parlevo-Timestamp': String(ts), 'X-Parlevo-Nonce': nonce, 'X-Parlevo-Signature': sig };
}

function listening(ns, proto, port) {
  const r = spawnSync('ip', ['netns', 'exec', ns, 'ss', '-Hn', proto === 'tcp' ? '-lt' : '-lu', `sport = :${port}`], { encoding: 'utf8' });
  return r.stdout.trim().length > 0;
}

function threadNames(pid) {
  return readdirSync(`/proc/${pid}/task`).map((t) => {
    try { return readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim(); } catch { return ''; }
  });
}

before(async () => {
  if (skip) return;
  lan = makeLan();
  const env = { PARLEVO_DISCOVERY_BROADCAST: lan.broadcast };
  hubBox = sandbox(env);
  spokeBox = sandbox(env);
  mkdirSync(hubBox.dataDir, { recursive: true });
  writeFileSync(path.join(hubBox.dataDir, 'cluster.json'), '{\n  "mode": "hub"\n}');
  await startHub();
  await hub.waitForMsg('cluster hub listening');
  await startSpoke();
});

after(async () => {
  if (skip) return;
  try {
    await Promise.all([hub?.stop(), spoke?.stop()]);
  } finally {
    lan.cleanup();
    hubBox.cleanup();
    spokeBox.cleanup();
  }
});

test('a spoke pairs with a typed code, forwards a two-page voucher and learns that it was sent', { skip }, async () => {
  const cfg = onHub(['call', 'GET', '/api/cluster/config']);
  assert.equal(cfg.code, 0, cfg.stdout + cfg.stderr);
  assert.equal(cfg.body.mode, 'hub');
  assert.ok(cfg.body.hub_ips.includes(lan.hubIP), JSON.stringify(cfg.body));
  assert.match(cfg.body.pairing_code, /^[2-9A-HJ-NP-Z]{6}$/);

  const paired = onSpoke(['call', 'POST', '/api/cluster/mode',
    JSON.stringify({ mode: 'spoke', hub_host: lan.hubIP, pairing_code: `  ${cfg.body.pairing_code.toLowerCase()} ` })]);
  assert.equal(paired.code, 0, paired.stdout);
  assert.deepEqual(paired.body, { success: true, mode: 'spoke', restart_required: false, message: 'Mode applied.' });
  assert.equal(spokeConfig().hub_host, lan.hubIP);
  assert.match(spokeConfig().cluster_secret, /^[0-9a-f]{64}$/);

  const templates = onSpoke(['call', 'GET', '/api/settings/templates']);
  const saved = onSpoke(['call', 'POST', '/api/settings/templates', JSON.stringify({ ...templates.body, send_sales_msg: true })]);
  assert.equal(saved.code, 0, saved.stdout);

  const dir = path.join(spokeBox.dir, 'tally');
  mkdirSync(dir);
  writeFileSync(path.join(dir, 'INV-7.pdf'), '%PDF-1.4 whole\n');
  writeFileSync(path.join(dir, 'INV-7 Pg 1.pdf'), '%PDF-1.4 page one\n');
  writeFileSync(path.join(dir, 'INV-7 Pg 2.pdf'), '%PDF-1.4 page two, longer\n');
  const reply = onSpoke(['voucher', '--to', '98765 43210', '--type', 'sale', '--path', path.join(dir, 'INV-7.pdf'),
    '--message', '__TEMPLATE__[PartyName]Acme[Amount]1,250.00']);
  assert.equal(reply.code, 0, reply.stdout + reply.stderr);
  assert.equal(reply.body.success, true);
  const id = reply.body.message_id;
  assert.match(id, /^[0-9A-HJKMNP-TV-Z]{26}$/);

  const docs = await eventually(() => {
    const d = sentOnHub().filter((l) => l.kind === 'document');
    return d.length >= 2 ? d : undefined;
  }, 90000, 'both pages on the hub\'s WhatsApp');
  assert.deepEqual(docs.map((d) => d.file_name).sort(), ['INV-7 Pg 1.pdf', 'INV-7 Pg 2.pdf']);
  assert.ok(docs.every((d) => d.to.startsWith('919876543210@')));

  const tracked = await eventually(() => {
    const r = onSpoke(['call', 'GET', `/api/queue/item/${id}`]);
    return r.body?.status === 'sent' ? r.body : undefined;
  }, 30000, 'the spoke\'s tracking copy to reach sent');
  assert.equal(tracked.forwarded, true);

  const list = onSpoke(['call', 'GET', '/api/queue/list']);
  assert.equal(list.code, 0);
  assert.ok(list.body.items.some((i) => i.id === id && i.status === 'sent'), JSON.stringify(list.body));
  const status = onSpoke(['call', 'GET', '/api/cluster/status']);
  assert.deepEqual(status.body, { mode: 'spoke', hub_host: lan.hubIP, hub_connected: true, last_error: '',
    hub_waiting: 0, hub_waiting_since: '' });
});

test('the hub refuses replays and oversized files and stages hostile names in their own folder', { skip }, async () => {
  const secret = spokeConfig().cluster_secret;
  const url = `http://${lan.hubIP}:8377/api/cluster/ingest`;
  const text = JSON.stringify({ recipient: '9876543210', kind: 'text', text: 'hello' });
  const headers = signed(secret, 'POST', '/api/cluster/ingest', text);
  assert.equal(toolIn(lan.spokeNs, 'request', { url, method: 'POST', body: text, headers }).status, 200);
  const replay = toolIn(lan.spokeNs, 'request', { url, method: 'POST', body: text, headers });
  assert.equal(replay.status, 401);
  assert.equal(replay.body, 'loopback: nonce replay detected\n');

  const evil = JSON.stringify({ recipient: '9876543210', kind: 'file', file_name: '..\\..\\evil.exe', file_b64: 'TVo=' });
  const staged = toolIn(lan.spokeNs, 'request', { url, method: 'POST', body: evil, headers: signed(secret, 'POST', '/api/cluster/ingest', evil) });
  assert.equal(staged.status, 200, staged.body);
  const item = onHub(['call', 'GET', `/api/queue/item/${JSON.parse(staged.body).message_id}`]);
  const staging = path.join(hubBox.dataDir, 'staging');
  assert.equal(path.basename(item.body.file_path), 'evil.exe');
  assert.match(path.relative(staging, path.dirname(item.body.file_path)), /^[0-9a-f]{16}$/);

  const big = path.join(spokeBox.dir, 'big.pdf');
  writeFileSync(big, Buffer.alloc(31457280, 0x25));
  const ok = onSpoke(['file', '--to', '9876543210', '--path', big]);
  assert.equal(ok.code, 0, ok.stdout);
  const bigger = path.join(spokeBox.dir, 'bigger.pdf');
  writeFileSync(bigger, Buffer.alloc(31457281, 0x25));
  const refused = onSpoke(['file', '--to', '9876543210', '--path', bigger]);
  assert.notEqual(refused.code, 0);
  assert.equal(refused.body.error, 'could not queue file: cluster: file too large (31457281 bytes)');
});

test('wrong pairing codes are answered 401 and the sixth try is throttled', { skip }, async () => {
  const cfg = onHub(['call', 'GET', '/api/cluster/config']).body;
  const wrong = cfg.pairing_code === '222222' ? '333333' : '222222';
  const pair = (code) => toolIn(lan.spokeNs, 'request', {
    url: `http://${lan.hubIP}:8377/api/cluster/pair`, method: 'POST', body: JSON.stringify({ pairing_code: code }),
  });
  for (let i = 0; i < 5; i++) {
    const r = pair(wrong);
    assert.equal(r.status, 401);
    assert.equal(r.body, '{"error":"wrong pairing code"}\n');
  }
  const sixth = pair(wrong);
  assert.equal(sixth.status, 429);
  assert.equal(pair(cfg.pairing_code).status, 429, 'a right code waits out the lockout too');
});

test('discovery: the spoke hears its hub, ignores a rogue announcer and follows a moved hub', { skip }, async () => {
  // Re-applying hub mode announces at once.
  assert.equal(onHub(['call', 'POST', '/api/cluster/mode', JSON.stringify({ mode: 'hub', hub_host: '', pairing_code: '' })]).code, 0);
  await spoke.waitFor((r) => r.msg === 'discovered hub' && r.ip === lan.hubIP, 20000, 'the hub\'s announcement');
  const shown = onSpoke(['call', 'GET', '/api/cluster/config']);
  assert.deepEqual(shown.body.discovered_hub, { ip: lan.hubIP, port: 8377 });

  const rogueIP = `${lan.prefix}.66`;
  lan.addSpokeAddress(rogueIP);
  const rogue = spawn('ip', ['netns', 'exec', lan.spokeNs, process.execPath, tool, 'rogue', JSON.stringify({ host: rogueIP, port: 8377 })]);
  let rogueLog = '';
  rogue.stdout.on('data', (c) => { rogueLog += c; });
  try {
    await eventually(() => rogueLog.includes('listening'), 10000, 'the rogue server');
    // Unsigned, and then a burst of forged ones: dropped before anything dials the named address.
    const forged = JSON.stringify({ app: 'parlevox-hub', version: '9.9.9', ip: rogueIP, port: 8377, has_pairing: true });
    toolIn(lan.hubNs, 'announce', { to: lan.broadcast, port: 8378, message: forged });
    toolIn(lan.hubNs, 'flood', { to: lan.broadcast, port: 8378, count: 50000,
      message: JSON.stringify({ ...JSON.parse(forged), ts: Math.floor(Date.now() / 1000) + 1, sig: '0'.repeat(64) }) });
    // The genuine hub's next announcement is still heard after the flood.
    const heard = spoke.lines.length;
    assert.equal(onHub(['call', 'POST', '/api/cluster/mode', JSON.stringify({ mode: 'hub', hub_host: '', pairing_code: '' })]).code, 0);
    await spoke.waitFor((r) => r.msg === 'discovered hub' && r.ip === lan.hubIP && spoke.lines.indexOf(r) >= heard,
      30000, 'the hub after the flood');
    assert.ok(!spoke.lines.some((r) => r.msg === 'discovered hub' && r.ip === rogueIP));
    assert.equal(rogueLog.trim().split('\n').length, 1, rogueLog);  // only its own "listening"
    assert.equal(spokeConfig().hub_host, lan.hubIP);
    const after = onSpoke(['message', '--to', '9876543210', '--text', 'still to the real hub']);
    assert.equal(after.code, 0, after.stdout);
    assert.ok(!rogueLog.includes('/api/cluster/ingest'), rogueLog);
  } finally {
    rogue.kill();
  }

  await hub.stop();
  const moved = `${lan.prefix}.3`;
  lan.moveHub(moved);
  await startHub();
  await spoke.waitFor((r) => r.msg === 'hub IP changed, auto-reconnecting' && r.new === moved, 20000, 'the spoke to follow');
  // The log line comes just before the file is rewritten.
  await eventually(() => spokeConfig().hub_host === moved, 10000, 'cluster.json to name the moved hub');
  const through = onSpoke(['message', '--to', '9876543210', '--text', 'after the move']);
  assert.equal(through.code, 0, through.stdout);
});

test('40 unsigned 63 MiB bodies at once: the hub refuses them unread and its memory stays bounded', { skip }, async () => {
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${hub.proc.pid}/status`, 'utf8'))[1]);
  const before = rss();
  const attacker = `${lan.prefix}.78`;
  lan.addSpokeAddress(attacker);
  const flood = spawn('ip', ['netns', 'exec', lan.spokeNs, process.execPath, tool, 'slow',
    JSON.stringify({ host: lan.hubIP, port: 8377, from: attacker, count: 40, fast: true })]);
  let peak = before;
  try {
    await new Promise((r) => flood.stdout.once('data', r));
    for (let i = 0; i < 20; i++) {
      peak = Math.max(peak, rss());
      await new Promise((r) => setTimeout(r, 100));
    }
  } finally {
    flood.kill();
  }
  console.log(`hub resident memory ${before} KiB before, ${peak} KiB at most during 40 x 63 MiB bodies`);
  assert.ok(peak - before < 64 * 1024, `grew by ${peak - before} KiB`);
  const r = onSpoke(['message', '--to', '9876543210', '--text', 'after the big bodies']);
  assert.equal(r.code, 0, r.stdout + r.stderr);
});

test('300 slow bodies from one PC: a paired spoke is still answered', { skip }, async () => {
  const attacker = `${lan.prefix}.77`;
  lan.addSpokeAddress(attacker);
  const slow = spawn('ip', ['netns', 'exec', lan.spokeNs, process.execPath, tool, 'slow',
    JSON.stringify({ host: lan.hubIP, port: 8377, from: attacker, count: 300 })]);
  try {
    await new Promise((r) => slow.stdout.once('data', r));
    const started = Date.now();
    const r = onSpoke(['message', '--to', '9876543210', '--text', 'under a slow-body attack']);
    console.log(`spoke send answered in ${Date.now() - started} ms with 300 slow bodies open`);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assert.notEqual(r.body.status, 'waiting for the hub', 'the hub took it at once');
  } finally {
    slow.kill();
  }
});

test('a hub gone from the LAN (connections hang): 20 vouchers are accepted at once and reach it exactly once, in order', { skip }, async () => {
  const text = (i) => `outage ${String(i).padStart(2, '0')}`;
  assert.equal(onHub(['message', '--to', '9811111111', '--text', 'hub private']).code, 0);
  lan.dropHub(true);
  try {
    const replies = [];
    for (let i = 0; i < 20; i++) {
      const r = onSpoke(['message', '--to', `98765432${String(i).padStart(2, '0')}`, '--text', text(i)]);
      assert.equal(r.code, 0, r.stdout + r.stderr);
      replies.push(r.body);
    }
    assert.ok(replies.every((b) => b.success === true && b.status === 'waiting for the hub'), JSON.stringify(replies));
    const status = onSpoke(['call', 'GET', '/api/cluster/status']).body;
    assert.equal(status.hub_waiting, 20, JSON.stringify(status));
    assert.match(status.hub_waiting_since, /^\d{4}-\d\d-\d\dT/);
    assert.equal(status.hub_connected, false);
  } finally {
    lan.dropHub(false);
  }
  await eventually(() => onSpoke(['call', 'GET', '/api/cluster/status']).body?.hub_waiting === 0, 120000, 'the spool to drain');
  const atHub = () => (onHub(['call', 'GET', '/api/queue/list?limit=500']).body?.items ?? [])
    .filter((i) => /^outage \d\d$/.test(i.text));
  const items = atHub();
  // Item IDs rise with the time of queuing: sorted by ID they must read in the order accepted.
  assert.deepEqual(items.map((i) => i.id).sort().map((id) => items.find((i) => i.id === id).text),
    Array.from({ length: 20 }, (_, i) => text(i)));
  const spokeList = onSpoke(['call', 'GET', '/api/queue/list']).body.items;
  assert.equal(spokeList.filter((i) => /^outage \d\d$/.test(i.text)).length, 20);
  assert.ok(!spokeList.some((i) => i.text === 'hub private'), 'the spoke sees only its own items');
});

test('cancel and delete on the spoke act at the hub; every pending copy reaches its final status', { skip }, async () => {
  // Quiet hours from now on keep the hub from sending while the spoke acts on its items.
  const hour = new Date().getHours();
  const quiet = onHub(['call', 'POST', '/api/safety/quiet-hours',
    JSON.stringify({ enabled: true, start_hour: hour, end_hour: (hour + 3) % 24 })]);
  assert.equal(quiet.code, 0, quiet.stdout + quiet.stderr);
  try {
    const sendOne = (i) => {
      const r = onSpoke(['message', '--to', `9811${String(i).padStart(6, '0')}`, '--text', `batch ${i}`]);
      assert.equal(r.code, 0, r.stdout + r.stderr);
      return r.body.message_id;
    };
    const a = sendOne(0);
    const b = sendOne(1);
    const canceled = onSpoke(['call', 'POST', `/api/queue/item/${a}/cancel`]);
    assert.equal(canceled.code, 0, canceled.stdout + canceled.stderr);
    assert.deepEqual(canceled.body, { success: true, message: 'Canceled at the hub', status: 'dead' });
    assert.equal(onHub(['call', 'GET', `/api/queue/item/${a}`]).body.status, 'dead');
    const deleted = onSpoke(['call', 'POST', `/api/queue/item/${b}/delete`]);
    assert.equal(deleted.body.message, 'Deleted at the hub before it was sent');
    assert.equal(onHub(['call', 'GET', `/api/queue/item/${b}`]).body.status, 'deleted');
    const unknown = onSpoke(['call', 'POST', '/api/queue/item/01ARZ3NDEKTSV4RRFFQ69G5FAV/cancel']);
    assert.notEqual(unknown.code, 0);
    assert.equal(unknown.body.error, 'item not found');

    const ids = [];
    for (let i = 2; i < 252; i++) ids.push(sendOne(i));
    // The hub ends them all; the spoke's sync must page through every copy to learn it.
    assert.equal(onHub(['call', 'POST', '/api/queue/cancel']).code, 0);
    await eventually(() => {
      const st = onSpoke(['call', 'GET', `/api/queue/item/${ids[ids.length - 1]}`]).body?.status;
      return st === 'dead';
    }, 60000, 'the last copy to learn its status');
    // A sync round that began before the cancel may have asked about the first batch already;
    // the next round (every 3 s) brings the rest.
    for (const id of ids) {
      await eventually(() => onSpoke(['call', 'GET', `/api/queue/item/${id}`]).body?.status === 'dead', 30000,
        `copy ${id} to learn its status`);
    }
  } finally {
    onHub(['call', 'POST', '/api/safety/quiet-hours', JSON.stringify({ enabled: false, start_hour: 22, end_hour: 8 })]);
  }
});

test('mode switches leave no listener, announcer or discovery thread of the previous mode', { skip }, async () => {
  const pid = spoke.proc.pid;
  const mode = (m, extra = {}) => onSpoke(['call', 'POST', '/api/cluster/mode', JSON.stringify({ mode: m, hub_host: '', pairing_code: '', ...extra })]);
  const roles = () => ({
    tcp8377: listening(lan.spokeNs, 'tcp', 8377),
    udp8378: listening(lan.spokeNs, 'udp', 8378),
    threads: threadNames(pid).filter((n) => n.startsWith('hub-')).sort(),
  });

  assert.equal(mode('standalone').body.mode, 'standalone');
  assert.deepEqual(roles(), { tcp8377: false, udp8378: false, threads: [] });
  assert.equal(mode('hub').body.mode, 'hub');
  assert.deepEqual(roles(), { tcp8377: true, udp8378: false, threads: ['hub-announce', 'hub-sweep'] });

  // Pairing may still be locked by the wrong codes of an earlier test.
  const code = onHub(['call', 'GET', '/api/cluster/config']).body.pairing_code;
  await eventually(() => mode('spoke', { hub_host: lan.hubIP, pairing_code: code }).code === 0, 60000, 'pairing');
  assert.deepEqual(roles(), { tcp8377: false, udp8378: true, threads: ['hub-discovery', 'hub-verify'] });
  assert.equal(mode('standalone').body.mode, 'standalone');
  assert.deepEqual(roles(), { tcp8377: false, udp8378: false, threads: [] });
  assert.deepEqual(spokeConfig(), { mode: 'standalone' });
});
