import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { proto } from '@whiskeysockets/baileys';
import { isPairedCreds, openStore, phoneOf } from '../src/store.mjs';

// Stores opened by a test are closed before its folder goes: Windows cannot delete an open file.
const opened = [];
function open(path) {
  const store = openStore(path);
  opened.push(store);
  return store;
}

function tempDb(t) {
  const dir = mkdtempSync(join(tmpdir(), 'bridge-store-'));
  t.after(() => {
    for (const store of opened.splice(0)) store.close();
    rmSync(dir, { recursive: true, force: true });
  });
  return join(dir, 'session', 'whatsapp.db');
}

const here = dirname(fileURLToPath(import.meta.url));

test('opens in WAL mode with foreign keys on and full sync, creating the session folder', (t) => {
  const path = tempDb(t);
  const store = open(path);
  assert.deepEqual(store.modes(), { journal_mode: 'wal', foreign_keys: true });
  assert.equal(store.db.prepare('PRAGMA synchronous').get().synchronous, 2, 'FULL');
  store.close();
  store.close(); // twice is fine
});

// whatsapp-v1.db was written by the bridge when its store ran on better-sqlite3: a shop that
// updates keeps its linked device.
test('a session written by the earlier bridge opens and keeps its link', (t) => {
  const path = tempDb(t);
  mkdirSync(dirname(path), { recursive: true });
  copyFileSync(join(here, '..', 'testdata', 'whatsapp-v1.db'), path);
  const store = open(path);
  t.after(() => store.close());
  assert.equal(store.isPaired(), true);
  const creds = store.loadCreds();
  assert.equal(phoneOf(creds), '919876543210');
  assert.equal(Buffer.from(creds.noiseKey.public).toString('base64'), 'iCbND4/1U5L8xNVbY/dIRAeoHYwHoeAdfE6LNX2QpzA=');
  assert.equal(creds.advSecretKey, 'pS/JeJkmzItO//aEPo0vBcJAhPSKs0qiGvxGLnbHYRI=');
  assert.deepEqual([...store.keys.get('pre-key', ['1'])['1'].public], [1, 2, 3, 250]);
  assert.equal(store.keys.get('session', ['919812345678.0'])['919812345678.0'].toString(), 'session-bytes');
  assert.ok(store.keys.get('app-state-sync-key', ['AAAA']).AAAA instanceof proto.Message.AppStateSyncKeyData);
  const doc = store.sentMessage('3EB0FIXTURE');
  assert.equal(doc.documentMessage.fileName, 'INV-7.pdf');
  assert.deepEqual([...doc.documentMessage.mediaKey], [1, 2]);
  // And it stays writable in the same layout.
  store.keys.set({ session: { '919812345678.0': Buffer.from('next') } });
  assert.equal(store.keys.get('session', ['919812345678.0'])['919812345678.0'].toString(), 'next');
});

test('loading the store prints no experimental-feature warning', () => {
  const r = spawnSync(process.execPath, ['-e', `import(${JSON.stringify(new URL('../src/store.mjs', import.meta.url).href)})`], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
});

test('keys: set, get and delete round-trip binary values; one call is one transaction', (t) => {
  const store = open(tempDb(t));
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
  const store = open(path);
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

  const again = open(path);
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
  const store = open(tempDb(t));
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
