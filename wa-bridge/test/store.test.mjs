import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { proto } from '@whiskeysockets/baileys';
import { isPairedCreds, openStore, phoneOf } from '../src/store.mjs';

function tempDb(t) {
  const dir = mkdtempSync(join(tmpdir(), 'bridge-store-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return join(dir, 'session', 'whatsapp.db');
}

test('opens in WAL mode with foreign keys on, creating the session folder', (t) => {
  const path = tempDb(t);
  const store = openStore(path);
  assert.equal(store.db.pragma('journal_mode', { simple: true }), 'wal');
  assert.equal(store.db.pragma('foreign_keys', { simple: true }), 1);
  store.close();
  store.close(); // twice is fine
});

test('keys: set, get and delete round-trip binary values; one call is one transaction', (t) => {
  const store = openStore(tempDb(t));
  t.after(() => store.close());
  const pub = Buffer.from([1, 2, 3, 250]);
  store.keys.set({
    'pre-key': { 1: { public: pub, private: Buffer.from([9]) }, 2: { public: Buffer.from([7]), private: Buffer.from([8]) } },
    session: { 'a.0': Buffer.from('sess') },
    'app-state-sync-key': { K1: { keyData: Buffer.from([5, 5]), timestamp: 7 } },
  });
  const got = store.keys.get('pre-key', ['1', '2', '3']);
  assert.deepEqual(Object.keys(got).sort(), ['1', '2']);
  assert.ok(Buffer.isBuffer(got['1'].public));
  assert.deepEqual([...got['1'].public], [...pub]);
  const ask = store.keys.get('app-state-sync-key', ['K1']).K1;
  assert.ok(ask instanceof proto.Message.AppStateSyncKeyData, 'app-state keys come back as protobuf objects');
  assert.deepEqual([...ask.keyData], [5, 5]);

  store.keys.set({ 'pre-key': { 1: null }, session: { 'a.0': Buffer.from('new') } });
  assert.deepEqual(Object.keys(store.keys.get('pre-key', ['1', '2'])), ['2']);
  assert.equal(store.keys.get('session', ['a.0'])['a.0'].toString(), 'new');

  // A value that cannot be written rolls back the whole call.
  const circular = {};
  circular.self = circular;
  assert.throws(() => store.keys.set({ session: { 'b.0': Buffer.from('b') }, 'pre-key': { 9: circular } }));
  assert.deepEqual(store.keys.get('session', ['b.0']), {});
});

test('creds: fresh, saved on update, paired detection, and wipe', (t) => {
  const path = tempDb(t);
  const store = openStore(path);
  assert.equal(store.loadCreds(), null);
  const creds = store.newCreds();
  assert.equal(store.isPaired(), false);
  assert.equal(store.loadCreds().advSecretKey, creds.advSecretKey);

  // A phone-code request writes me before anything succeeds: still unpaired.
  creds.me = { id: '919876543210@s.whatsapp.net', name: '~' };
  store.saveCreds(creds);
  assert.equal(store.isPaired(), false);
  creds.me = { id: '919876543210:12@s.whatsapp.net' };
  creds.account = { details: Buffer.from([1]), accountSignature: Buffer.from([2]) };
  store.saveCreds(creds);
  store.close();

  const again = openStore(path);
  t.after(() => again.close());
  assert.equal(again.isPaired(), true);
  assert.equal(phoneOf(again.loadCreds()), '919876543210');
  assert.deepEqual(again.loadCreds().noiseKey.public, creds.noiseKey.public);
  again.keys.set({ session: { x: Buffer.from('s') } });
  again.rememberSent('M1', '9@s.whatsapp.net', { conversation: 'hi' });
  again.wipe();
  assert.equal(again.loadCreds(), null);
  assert.deepEqual(again.keys.get('session', ['x']), {});
  assert.equal(again.sentMessage('M1'), undefined);
  assert.equal(isPairedCreds(null), false);
});

test('sent messages are kept for resend requests and pruned when old', (t) => {
  const store = openStore(tempDb(t));
  t.after(() => store.close());
  const day = 24 * 3600 * 1000;
  const now = 100 * day;
  store.rememberSent('OLD', '9@s.whatsapp.net', { conversation: 'old' }, now - 15 * day);
  store.rememberSent('NEW', '9@s.whatsapp.net', { documentMessage: { fileName: 'INV-7.pdf', mediaKey: Buffer.from([1, 2]) } }, now);
  const doc = store.sentMessage('NEW');
  assert.equal(doc.documentMessage.fileName, 'INV-7.pdf');
  assert.deepEqual([...doc.documentMessage.mediaKey], [1, 2]);
  assert.equal(store.pruneSent(now), 1);
  assert.equal(store.sentMessage('OLD'), undefined);
  assert.equal(store.sentMessage(''), undefined);
});

test('a file that is not a database is refused and left alone', async (t) => {
  const path = tempDb(t);
  const { mkdirSync, writeFileSync, readFileSync } = await import('node:fs');
  const { dirname } = await import('node:path');
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, 'not a database at all, but somebody’s data'.repeat(20));
  assert.throws(() => openStore(path));
  assert.match(readFileSync(path, 'utf8'), /^not a database/);
});
