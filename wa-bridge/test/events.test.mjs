import { test } from 'node:test';
import assert from 'node:assert/strict';
import { classifyClose, eventsForMessageUpdates, eventsForUpdate, withAdvSecret } from '../src/events.mjs';

// Errors shaped as Baileys builds them: a Boom with output.statusCode and data (the attributes of
// a <failure> node, or the child node of a <stream:error>).
const boom = (message, statusCode, data) => Object.assign(new Error(message), { output: { statusCode }, data });

test('disconnect errors map onto event kinds', () => {
  const cases = [
    { name: 'our own end', error: undefined, want: { kind: 'closed' } },
    { name: 'restart after scan', error: boom('Stream Errored (restart required)', 515), want: { kind: 'restart', code: 515 } },
    { name: 'pairing codes ran out', error: boom('QR refs attempts ended', 408), want: { kind: 'pairing_timeout', code: 408 } },
    { name: 'plain 408 while paired', error: boom('Connection was lost', 408), want: { kind: 'disconnected', code: 408 } },
    { name: 'network refused', error: boom('WebSocket Error (connect ECONNREFUSED 127.0.0.1:9)', 408, { code: 'ECONNREFUSED' }), want: { kind: 'disconnected', code: 408 } },
    { name: 'closed 428', error: boom('Connection Terminated', 428), want: { kind: 'disconnected', code: 428 } },
    { name: 'unknown stream error', error: boom('Stream Errored (unknown)', 500), want: { kind: 'disconnected', code: 500 } },
    { name: 'service unavailable', error: boom('Connection Failure', 503, { reason: '503' }), want: { kind: 'connect_failure', code: 503 } },
    { name: 'device removed', error: boom('Stream Errored (conflict)', 401, { tag: 'conflict', attrs: { type: 'device_removed' } }), want: { kind: 'logged_out', code: 401 } },
    { name: 'failure 401', error: boom('Connection Failure', 401, { reason: '401', location: 'frc' }), want: { kind: 'logged_out', code: 401 } },
    { name: 'temporary ban', error: boom('Connection Failure', 402, { reason: '402', code: '103', expire: '3600' }), want: { kind: 'temporary_ban', code: 103, expire: 3600 } },
    { name: 'ban without length', error: boom('Connection Failure', 402, { reason: '402', code: '101' }), want: { kind: 'temporary_ban', code: 101, expire: 0 } },
    { name: 'client outdated', error: boom('Connection Failure', 405, { reason: '405' }), want: { kind: 'client_outdated', code: 405 } },
    { name: 'replaced by another client', error: boom('Stream Errored (conflict)', 440, { tag: 'conflict', attrs: { type: 'replaced' } }), want: { kind: 'stream_error', code: 440 } },
    { name: 'locked account', error: boom('Connection Failure', 403, { reason: '403', logout_message_header: 'Locked' }), want: { kind: 'connect_failure', code: 403 } },
    { name: 'banned', error: boom('Connection Failure', 406, { reason: '406' }), want: { kind: 'connect_failure', code: 406 } },
    { name: 'bad user agent', error: boom('Connection Failure', 409, { reason: '409' }), want: { kind: 'connect_failure', code: 409 } },
    { name: 'multi-device mismatch', error: boom('Multi-device beta not joined', 411), want: { kind: 'connect_failure', code: 411 } },
  ];
  for (const c of cases) {
    const got = classifyClose(c.error);
    for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${c.name}: ${k}`);
  }
  assert.match(classifyClose(boom('Connection Failure', 403, { reason: '403', logout_message_header: 'Locked' })).reason, /Locked/);
});

test('connection updates of a QR pairing become events in order', () => {
  const s = { qrShown: false, loggedIn: false };
  const steps = [
    [{ connection: 'connecting', receivedPendingNotifications: false, qr: undefined }, undefined, []],
    [{ qr: 'https://wa.me/settings/linked_devices#r1,n,i,a,1' }, undefined, ['connected:false', 'qr']],
    [{ qr: 'https://wa.me/settings/linked_devices#r2,n,i,a,1' }, undefined, ['qr']],
    [{ isNewLogin: true, qr: undefined }, '919876543210:7@s.whatsapp.net', ['pair_success']],
    [{ connection: 'close', lastDisconnect: { error: boom('Stream Errored (restart required)', 515) } }, '919876543210:7@s.whatsapp.net', ['socket']],
  ];
  for (const [update, me, want] of steps) {
    const { events } = eventsForUpdate(update, s, me);
    assert.deepEqual(events.map((e) => (e.event === 'connected' ? `connected:${e.logged_in}` : e.event)), want);
  }
  const last = eventsForUpdate({ connection: 'close', lastDisconnect: { error: boom('Stream Errored (restart required)', 515) } }, s, 'x');
  assert.equal(last.restart, true);

  const paired = { qrShown: false, loggedIn: false };
  const open = eventsForUpdate({ connection: 'open' }, paired, '919876543210:7@s.whatsapp.net');
  assert.deepEqual(open.events, [{ event: 'connected', logged_in: true, id: '919876543210:7@s.whatsapp.net' }]);
  assert.equal(paired.loggedIn, true);
  const ban = eventsForUpdate({ connection: 'close', lastDisconnect: { error: boom('Connection Failure', 402, { code: '104', expire: '86400' }) } }, paired);
  assert.deepEqual(ban.events, [{ event: 'socket', up: false }, { event: 'temporary_ban', code: 104, expire: 86400, reason: 'Connection Failure' }]);
  assert.equal(ban.restart, false);
  assert.equal(paired.loggedIn, false);
});

test('message updates: receipts keep the highest status, 463 is a permanent failure', () => {
  const seen = new Map();
  const key = (id, fromMe = true) => ({ id, fromMe, remoteJid: '123@lid' });
  const events = eventsForMessageUpdates(
    [
      { key: key('A'), update: { status: 3 } },
      { key: key('A'), update: { status: 2 } }, // late server ack after delivery: not news
      { key: key('A'), update: { status: 3 } }, // duplicate
      { key: key('A'), update: { status: 4 } },
      { key: key('B', false), update: { status: 4 } }, // someone else's message
      { key: key('C'), update: { status: 0, messageStubParameters: ['463'] } },
      { key: key('D'), update: { status: 0, messageStubParameters: ['479'] } },
      { key: key('E'), update: { starred: true } },
    ],
    seen
  );
  assert.deepEqual(events, [
    { event: 'receipt', id: 'A', status: 'delivered' },
    { event: 'receipt', id: 'A', status: 'read' },
    { event: 'message_failed', id: 'C', code: 463, permanent: true },
    { event: 'message_failed', id: 'D', code: 479, permanent: false },
  ]);
});

test('pairing code text takes a new advertised secret in its fourth field only', () => {
  const qr = 'https://wa.me/settings/linked_devices#REF,NOISE,IDENT,OLDADV,1';
  assert.equal(withAdvSecret(qr, 'NEW/ADV+='), 'https://wa.me/settings/linked_devices#REF,NOISE,IDENT,NEW/ADV+=,1');
  assert.equal(withAdvSecret('garbage', 'X'), 'garbage');
  assert.equal(withAdvSecret(qr, ''), qr);
});
