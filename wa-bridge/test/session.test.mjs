import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import pino from 'pino';
import { Session, browserFor } from '../src/session.mjs';
import { openStore } from '../src/store.mjs';
import { VersionSource } from '../src/version.mjs';
import { makeFakeSocketFactory } from '../testdata/fake-socket.mjs';

const fixedVersions = () => ({ get: async () => [2, 3000, 1], invalidate() {} });

function setup(t, versions = fixedVersions()) {
  const dir = mkdtempSync(join(tmpdir(), 'bridge-session-'));
  const store = openStore(join(dir, 'whatsapp.db'));
  t.after(() => {
    store.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const events = [];
  const { factory, sockets } = makeFakeSocketFactory();
  const session = new Session({
    store,
    makeSocket: factory,
    emit: (ev) => events.push(ev),
    log: pino({ level: 'silent' }),
    versions,
    wsUrl: 'ws://127.0.0.1:9/ws',
  });
  return { dir, store, events, sockets, session, ops: session.ops() };
}

const names = (events) => events.map((e) => e.event);

// A device in the store as after a scan.
function storePaired(store) {
  const creds = store.newCreds();
  Object.assign(creds, { me: { id: '919876543210:5@s.whatsapp.net' }, account: { details: Buffer.from([1]) } });
  store.saveCreds(creds);
  return creds;
}

// A paired device whose first socket is up and logged in.
async function loggedIn(t) {
  const env = setup(t);
  const creds = storePaired(env.store);
  const { client } = env.ops['client.new']({ fresh: false });
  await env.ops.connect({ client });
  env.sockets[0].ws.emit('open');
  env.sockets[0].update({ connection: 'open' });
  return { ...env, creds, client };
}
const rejectsWith = (p, code) => assert.rejects(p, (err) => err.code === code);

test('QR pairing: codes, refreshed secret, success, immediate restart, login', async (t) => {
  const { store, events, sockets, ops } = setup(t);
  const { client } = ops['client.new']({ fresh: true, os: 'Windows', platform_type: 1 });
  await ops.connect({ client });
  await rejectsWith(ops.connect({ client }), 'already_connected');
  const sock = sockets[0];
  assert.equal(sock.config.waWebSocketUrl, 'ws://127.0.0.1:9/ws');
  assert.deepEqual(sock.config.browser, ['Windows', 'Chrome', '10.0.22631']);
  assert.equal(sock.config.markOnlineOnConnect, false);

  sock.ws.emit('open');
  const adv = store.loadCreds().advSecretKey;
  sock.update({ qr: `https://wa.me/settings/linked_devices#REF1,N,I,${adv},1` });
  assert.deepEqual(names(events), ['socket', 'connected', 'qr']);
  assert.equal(events[1].logged_in, false);

  // WhatsApp asks for a fresh registration: new secret, stored, and the code shown again with it.
  sock.ws.emit('CB:notification,type:companion_reg_refresh', { tag: 'notification' });
  const adv2 = store.loadCreds().advSecretKey;
  assert.notEqual(adv2, adv);
  assert.equal(Buffer.from(adv2, 'base64').length, 32);
  assert.equal(events.at(-1).code, `https://wa.me/settings/linked_devices#REF1,N,I,${adv2},1`);
  // Later codes from the library still carry the old secret; they must be rewritten.
  sock.update({ qr: `https://wa.me/settings/linked_devices#REF2,N,I,${adv},1` });
  assert.equal(events.at(-1).code, `https://wa.me/settings/linked_devices#REF2,N,I,${adv2},1`);

  // The scan: Baileys merges the identity into creds, emits creds.update, then isNewLogin.
  const creds = sock.config.auth.creds;
  Object.assign(creds, { me: { id: '919876543210:5@s.whatsapp.net' }, account: { details: Buffer.from([1]) } });
  sock.ev.emit('creds.update', { me: creds.me, account: creds.account });
  sock.update({ isNewLogin: true, qr: undefined });
  assert.deepEqual(events.at(-1), { event: 'pair_success', id: '919876543210:5@s.whatsapp.net', client });
  assert.equal(store.isPaired(), true, 'creds saved on update');

  events.length = 0;
  sock.close(515, 'Stream Errored (restart required)');
  await new Promise((r) => setImmediate(r));
  assert.equal(sockets.length, 2, 'a new socket opens at once after 515');
  assert.equal(sockets[1].config.auth.creds, creds);
  assert.deepEqual(names(events), ['socket']);
  sockets[1].ws.emit('open');
  sockets[1].update({ connection: 'open' });
  assert.deepEqual(events.at(-1), { event: 'connected', logged_in: true, id: '919876543210:5@s.whatsapp.net', client });
  assert.deepEqual(ops['device.first'](), { found: true, id: '919876543210:5@s.whatsapp.net' });
});

test('paired device: sends, receipts, late 463, resend from the store, presence, number query', async (t) => {
  const { dir, store, events, sockets, ops } = setup(t);
  const creds = storePaired(store);
  await assert.throws(() => ops['client.new']({ fresh: true }), (err) => err.code === 'permanent');
  assert.equal(store.isPaired(), true, 'a fresh client never wipes a linked account');
  const { client } = ops['client.new']({ fresh: false });
  await ops.connect({ client });
  const sock = sockets[0];
  await rejectsWith(ops.send_text({ client, jid: '911@s.whatsapp.net', text: 'x' }), 'not_connected');
  sock.ws.emit('open');
  await rejectsWith(ops.send_text({ client, jid: '911@s.whatsapp.net', text: 'x' }), 'not_logged_in');
  await rejectsWith(ops.logout({ client }), 'not_logged_in');
  sock.update({ connection: 'open' });

  const { id } = await ops.send_text({ client, jid: '919811111111@s.whatsapp.net', text: 'Invoice attached' });
  assert.equal(id, 'MSG1');
  assert.equal((await sock.config.getMessage({ id })).conversation, 'Invoice attached');
  // Files go by path: the library streams them from disk.
  const pdf = join(dir, 'INV-7.pdf');
  writeFileSync(pdf, '%PDF-1.4');
  const media = (extra) => ({ client, jid: '919811111111@s.whatsapp.net', class: 'document', mimetype: 'application/pdf',
    caption: 'INV-7', file_name: 'INV-7.pdf', title: 'INV-7.pdf', path: pdf, ...extra });
  const doc = await ops.send_media(media());
  assert.equal(doc.id, 'MSG2');
  const [, content] = sock.sent[1];
  assert.deepEqual([content.document, content.mimetype, content.fileName, content.caption], [{ url: pdf }, 'application/pdf', 'INV-7.pdf', 'INV-7']);
  for (const [extra, code] of [
    [{ class: 'sticker' }, 'bad_request'],
    [{ path: 'INV-7.pdf' }, 'bad_request'], // relative: never handed to the library as a URL
    [{ path: 'https://example.invalid/x.pdf' }, 'bad_request'],
    [{ path: join(dir, 'missing.pdf') }, 'failed'],
    [{ path: dir }, 'failed'],
  ]) {
    await rejectsWith(ops.send_media(media(extra)), code);
  }
  assert.equal(sock.sent.length, 2);

  events.length = 0;
  sock.ev.emit('messages.update', [
    { key: { id: 'MSG1', fromMe: true, remoteJid: '1@lid' }, update: { status: 3 } },
    { key: { id: 'MSG2', fromMe: true, remoteJid: '1@lid' }, update: { status: 0, messageStubParameters: ['463'] } },
  ]);
  assert.deepEqual(events, [
    { event: 'receipt', id: 'MSG1', status: 'delivered', client },
    { event: 'message_failed', id: 'MSG2', code: 463, permanent: true, client },
  ]);

  await ops.presence({ client });
  await ops.chat_presence({ client, jid: '919811111111@s.whatsapp.net', presence: 'composing' });
  await ops.presence({ client, type: 'unavailable' });
  await rejectsWith(ops.chat_presence({ client, jid: '9@s.whatsapp.net', presence: 'recording' }), 'bad_request');
  await rejectsWith(ops.presence({ client, type: 'away' }), 'bad_request');
  assert.deepEqual(sock.presences, [['available', undefined], ['composing', '919811111111@s.whatsapp.net'], ['unavailable', undefined]]);

  await ops.revoke({ client, jid: '919811111111@s.whatsapp.net', id: 'MSG1' });
  assert.deepEqual(sock.sent[2][1], { delete: { remoteJid: '919811111111@s.whatsapp.net', fromMe: true, id: 'MSG1' } });
});

test('client objects: a replaced one is refused, disconnect and logout are quiet', async (t) => {
  const { store, events, sockets, ops } = setup(t);
  const first = ops['client.new']({ fresh: true }).client;
  await ops.connect({ client: first });
  sockets[0].ws.emit('open');
  // The service builds a new client object (reconnect): the old socket ends and stays silent.
  const second = ops['client.new']({ fresh: true }).client;
  assert.equal(sockets[0].ended, 1);
  events.length = 0;
  sockets[0].close(408, 'Connection was lost');
  assert.deepEqual(events, []);
  await rejectsWith(ops.connect({ client: first }), 'not_connected');
  ops.disconnect({ client: first }); // an old object's destructor must not end the new socket

  await ops.connect({ client: second });
  assert.equal(sockets.length, 2);
  ops.disconnect({ client: first });
  assert.equal(sockets[1].ended, 0);
  sockets[1].ws.emit('open');
  ops.disconnect({ client: second });
  assert.equal(sockets[1].ended, 1);
  assert.deepEqual(events.at(-1), { event: 'socket', up: false, client: second });
  // Baileys' own close after end(undefined) reports nothing.
  const before = events.length;
  sockets[1].update({ connection: 'close', lastDisconnect: { error: undefined } });
  assert.equal(events.length, before);

  // Logout: remote call made, no logged_out event (the service asked), store left to the service.
  const creds = sockets[1].config.auth.creds;
  Object.assign(creds, { me: { id: '919876543210:5@s.whatsapp.net' }, account: { details: Buffer.from([1]) } });
  store.saveCreds(creds);
  const third = ops['client.new']({ fresh: false }).client;
  await ops.connect({ client: third });
  sockets[2].ws.emit('open');
  sockets[2].update({ connection: 'open' });
  await ops.logout({ client: third });
  assert.equal(sockets[2].loggedOut, true);
  sockets[2].close(401, 'Intentional Logout');
  assert.ok(!names(events).includes('logged_out'));
  assert.equal(store.isPaired(), true);
  ops['device.delete']();
  assert.equal(store.loadCreds(), null);
});

test('an unsolicited logout and a ban are reported once, and the socket is not reopened', async (t) => {
  const { store, events, sockets, ops, creds, client } = await loggedIn(t);
  events.length = 0;
  sockets[0].close(402, 'Connection Failure', { reason: '402', code: '101', expire: '7200' });
  assert.deepEqual(events, [
    { event: 'socket', up: false, client },
    { event: 'temporary_ban', code: 101, expire: 7200, reason: 'Connection Failure (402)', client },
  ]);
  await new Promise((r) => setImmediate(r));
  assert.equal(sockets.length, 1, 'only 515 reopens by itself');
  await ops.connect({ client });
  sockets[1].close(401, 'Stream Errored (conflict)', { tag: 'conflict', attrs: { type: 'device_removed' } });
  assert.equal(events.at(-1).event, 'logged_out');
  assert.match(events.at(-1).reason, /device_removed/);
});

test('platform type names the browser the companion announces', () => {
  assert.deepEqual(browserFor('Windows', 1), ['Windows', 'Chrome', '10.0.22631']);
  assert.deepEqual(browserFor('', 999), ['Windows', 'Chrome', '10.0.22631']);
});

test('number look-ups: only a list decides; no list is an error, never "not on WhatsApp"', async (t) => {
  const { sockets, ops, client } = await loggedIn(t);
  const sock = sockets[0];
  const A = '919811111111';
  const B = '919822222222';
  // Answers as Baileys' parseUSyncQueryResult gives them.
  const cases = [
    { name: 'not a result', answer: undefined, want: 'error' },
    { name: 'empty list', answer: { list: [], sideList: [] }, want: 'error' },
    { name: 'no list', answer: { sideList: [] }, want: 'error' },
    { name: 'registered', answer: { list: [{ id: `${A}@s.whatsapp.net`, contact: true }], sideList: [] }, want: [true] },
    { name: 'says not registered', answer: { list: [{ id: `${A}@s.whatsapp.net`, contact: false }], sideList: [] }, want: [false] },
    { name: 'device suffix', answer: { list: [{ id: `${A}:0@s.whatsapp.net`, contact: true }], sideList: [] }, want: [true] },
    { name: 'leaves one out', numbers: [`+${A}`, `+${B}`], answer: { list: [{ id: `${A}@s.whatsapp.net`, contact: true }], sideList: [] }, want: [true, false] },
  ];
  for (const c of cases) {
    sock.usyncAnswer = c.answer;
    const numbers = c.numbers ?? [`+${A}`];
    const p = ops.on_whatsapp({ client, numbers });
    if (c.want === 'error') {
      await assert.rejects(p, (err) => err.code === 'failed' && /without a list/.test(err.message), c.name);
      continue;
    }
    const { results } = await p;
    assert.deepEqual(results.map((r) => r.exists), c.want, c.name);
    assert.deepEqual(sock.asked, numbers, c.name);
    assert.deepEqual(sock.askedProtocols, ['contact'], c.name);
  }
  for (const numbers of [['91 98'], [], 'x']) await rejectsWith(ops.on_whatsapp({ client, numbers }), 'bad_request');
});

test('unlinked from the phone: the revoked keys are wiped and Reconnect pairs afresh with a QR', async (t) => {
  const { store, events, sockets, ops, creds, client } = await loggedIn(t);
  store.keys.set({ session: { '919876543210.0': { k: 1 } } });

  sockets[0].close(401, 'Stream Errored (conflict)', { tag: 'conflict', attrs: { type: 'device_removed' } });
  assert.equal(events.at(-1).event, 'logged_out');
  assert.equal(store.loadCreds(), null, 'creds wiped');
  assert.deepEqual(store.keys.get('session', ['919876543210.0']), {}, 'keys wiped');
  await rejectsWith(ops.send_text({ client, jid: '911@s.whatsapp.net', text: 'x' }), 'not_connected');

  // What the service's Reconnect does: first device, then a client for it.
  assert.deepEqual(ops['device.first'](), { found: false });
  const fresh = ops['client.new']({ fresh: true }).client;
  await ops.connect({ client: fresh });
  assert.equal(sockets.length, 2);
  assert.notEqual(sockets[1].config.auth.creds.noiseKey, creds.noiseKey);
  assert.equal(sockets[1].config.auth.creds.me, undefined);
  sockets[1].ws.emit('open');
  sockets[1].update({ qr: 'https://wa.me/settings/linked_devices#REF,N,I,A,1' });
  assert.deepEqual(names(events.slice(-2)), ['connected', 'qr']);
  assert.equal(events.at(-2).logged_in, false);
});

// A local stand-in for WhatsApp's web server: answers the version look-up, counting requests.
async function versionServer(t) {
  const state = { hits: 0, revision: 1000, fail: false };
  const server = createServer((req, res) => {
    state.hits += 1;
    if (state.fail) {
      res.writeHead(503).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/javascript' }).end(`self.x={\\"client_revision\\":${state.revision},\\"y\\":1}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  state.url = `http://127.0.0.1:${server.address().port}/sw.js`;
  return state;
}

// Under Wine (where the Windows build is tested) fetch's connect fails with UNKNOWN although
// plain sockets work; on Windows itself it does not.
const wineFetch = process.env.PARLEVO_UNDER_WINE ? 'fetch cannot connect under Wine' : false;
test('client version: looked up once, again after a 405, and again after a failed look-up', { skip: wineFetch }, async (t) => {
  const web = await versionServer(t);
  const versions = new VersionSource({ url: web.url, log: pino({ level: 'silent' }) });
  const { store, sockets, ops } = setup(t, versions);
  const creds = storePaired(store);
  const { client } = ops['client.new']({ fresh: false });
  const dial = async () => {
    await ops.connect({ client });
    return sockets.at(-1);
  };

  let sock = await dial();
  assert.deepEqual(sock.config.version, [2, 3000, 1000]);
  assert.equal(web.hits, 1);
  sock.close(408, 'Connection was lost');
  sock = await dial();
  assert.equal(web.hits, 1, 'a plain reconnect keeps the looked-up version');

  web.revision = 2000;
  sock.close(405, 'Connection Failure', { reason: '405' });
  sock = await dial();
  assert.equal(web.hits, 2, '405 makes the next socket look the version up again');
  assert.deepEqual(sock.config.version, [2, 3000, 2000]);

  // The network is down when the version is needed: the bundled version now, a new look-up on the
  // next connect.
  web.fail = true;
  sock.close(405, 'Connection Failure', { reason: '405' });
  sock = await dial();
  assert.equal(web.hits, 3);
  assert.notDeepEqual(sock.config.version, [2, 3000, 2000]);
  web.fail = false;
  web.revision = 3000;
  sock.close(408, 'Connection was lost');
  sock = await dial();
  assert.equal(web.hits, 4);
  assert.deepEqual(sock.config.version, [2, 3000, 3000]);

  // A fixed version never asks anyone.
  const fixed = new VersionSource({ fixed: '2.3000.77', url: web.url });
  assert.deepEqual(await fixed.get(), [2, 3000, 77]);
  assert.equal(web.hits, 4);
  assert.throws(() => new VersionSource({ fixed: '2.3000' }), /must look like/);
});

test('LID addressing: sends go to a known LID; a 463 on a phone-number send is retried once by LID', async (t) => {
  const { events, sockets, ops, client } = await loggedIn(t);
  const sock = sockets[0];
  const lids = new Map([['919811111111@s.whatsapp.net', '123456789@lid']]);
  sock.signalRepository = { lidMapping: { getLIDForPN: async (pn) => lids.get(pn) ?? null } };
  const settle = () => new Promise((r) => setImmediate(r));
  const refused = (id) => ({ key: { id, fromMe: true, remoteJid: 'x' }, update: { status: 0, messageStubParameters: ['463'] } });

  // A known LID takes the send; its 463 is final.
  const a = await ops.send_text({ client, jid: '919811111111@s.whatsapp.net', text: 'A' });
  assert.equal(sock.sent[0][0], '123456789@lid');
  // No LID yet: the phone number is used.
  const b = await ops.send_text({ client, jid: '919822222222@s.whatsapp.net', text: 'B' });
  assert.equal(sock.sent[1][0], '919822222222@s.whatsapp.net');
  events.length = 0;
  sock.ev.emit('messages.update', [refused(a.id)]);
  await settle();
  assert.deepEqual(events.map((e) => [e.event, e.id]), [['message_failed', a.id]]);

  // A mapping appears: B's 463 is retried by LID, and the retry's receipts carry B's ID.
  lids.set('919822222222@s.whatsapp.net', '987654321@lid');
  events.length = 0;
  sock.ev.emit('messages.update', [refused(b.id)]);
  await settle();
  await settle();
  assert.equal(sock.sent.length, 3);
  assert.deepEqual(sock.sent[2], ['987654321@lid', { text: 'B' }]);
  assert.deepEqual(events, []);
  const retry = 'MSG3';
  sock.ev.emit('messages.update', [
    { key: { id: retry, fromMe: true, remoteJid: '987654321@lid' }, update: { status: 3 } },
    { key: { id: retry, fromMe: true, remoteJid: '987654321@lid' }, update: { status: 3 } },
  ]);
  assert.deepEqual(events, [{ event: 'receipt', id: b.id, status: 'delivered', client }]);
  // Never more than once: the retry's own 463 is reported under B's ID.
  events.length = 0;
  sock.ev.emit('messages.update', [refused(retry)]);
  sock.ev.emit('messages.update', [refused(b.id)]);
  await settle();
  assert.equal(sock.sent.length, 3);
  assert.deepEqual(events.map((e) => [e.event, e.id, e.permanent]), [['message_failed', b.id, true], ['message_failed', b.id, true]]);

  // A phone-number send refused while no mapping exists is reported as it is.
  const c = await ops.send_text({ client, jid: '919833333333@s.whatsapp.net', text: 'C' });
  events.length = 0;
  sock.ev.emit('messages.update', [refused(c.id)]);
  await settle();
  await settle();
  assert.deepEqual(events.map((e) => [e.event, e.id, e.code]), [['message_failed', c.id, 463]]);
  assert.equal(sock.sent.length, 4);
});

test('linking by phone code: asked once the first QR is offered; refused when linked or malformed', async (t) => {
  const { sockets, ops } = setup(t);
  const { client } = ops['client.new']({ fresh: true });
  await ops.connect({ client });
  const sock = sockets[0];
  await rejectsWith(ops.pair_phone({ client, phone: '919876543210' }), 'not_ready');
  sock.ws.emit('open');
  await rejectsWith(ops.pair_phone({ client, phone: '919876543210' }), 'not_ready'); // no QR yet
  sock.update({ qr: 'https://wa.me/settings/linked_devices#REF1,N,I,A,1' });
  for (const phone of ['', '+919876543210', '98765', 42, undefined]) {
    await rejectsWith(ops.pair_phone({ client, phone }), 'bad_request');
  }
  await rejectsWith(ops.pair_phone({ client: client + 1, phone: '919876543210' }), 'not_connected');
  assert.deepEqual(await ops.pair_phone({ client, phone: '919876543210' }), { code: 'K7PQ2M9X' });
  assert.deepEqual(sock.pairingRequests, ['919876543210']);
  // The phone accepts the code: the same success as a scan, and then no more codes.
  Object.assign(sock.config.auth.creds, { me: { id: '919876543210:5@s.whatsapp.net' }, account: { details: Buffer.from([1]) } });
  await rejectsWith(ops.pair_phone({ client, phone: '919876543210' }), 'already_paired');
});
