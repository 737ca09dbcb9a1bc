// The linked device's keys, identity and sent messages in one SQLite file (WAL, foreign keys on).
// One device per file: the auth rows describe it, and wiping them makes the store fresh again.
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname } from 'node:path';
import { BufferJSON, initAuthCreds, jidDecode, proto } from '@whiskeysockets/baileys';

const { DatabaseSync } = loadSqlite();

// Node's built-in SQLite, so that the bridge carries no native module. It warns that it is
// experimental each time it loads; the service logs the bridge's stderr, where that line would
// read as a fault at every start, so this one warning is dropped (required here rather than
// imported, since an import would load it before any code of ours runs).
function loadSqlite() {
  const emit = process.emitWarning;
  process.emitWarning = function (warning, ...rest) {
    const type = typeof rest[0] === 'string' ? rest[0] : rest[0]?.type;
    if (type === 'ExperimentalWarning' && /SQLite/i.test(String(warning?.message ?? warning))) return;
    return emit.call(this, warning, ...rest);
  };
  try {
    return createRequire(import.meta.url)('node:sqlite');
  } finally {
    process.emitWarning = emit;
  }
}

// fn in one write transaction: committed when it returns, rolled back when it throws.
function transaction(db, fn) {
  return (...args) => {
    db.exec('BEGIN IMMEDIATE');
    try {
      const out = fn(...args);
      db.exec('COMMIT');
      return out;
    } catch (err) {
      // SQLite may have rolled back already (a full disk, for one); the first error is the news.
      try {
        db.exec('ROLLBACK');
      } catch {}
      throw err;
    }
  };
}

// A pragma's value as SQLite reports it on this connection.
function pragma(db, name) {
  const row = db.prepare(`PRAGMA ${name}`).get();
  return row ? Object.values(row)[0] : undefined;
}

const CREDS_KEY = 'creds';
// Recipients may ask for a resend days later (a phone that was off); older messages are dropped.
const SENT_KEEP_MS = 14 * 24 * 3600 * 1000;

const encode = (value) => JSON.stringify(value, BufferJSON.replacer);
const decode = (text) => JSON.parse(text, BufferJSON.reviver);

// Paired means WhatsApp accepted a scan: creds.registered stays false after QR pairing, and a
// phone-code request writes creds.me before anything succeeds, so both fields are needed.
export function isPairedCreds(creds) {
  return Boolean(creds?.me?.id && creds?.account);
}

export function phoneOf(creds) {
  return isPairedCreds(creds) ? (jidDecode(creds.me.id)?.user ?? '') : '';
}

export function openStore(path) {
  mkdirSync(dirname(path), { recursive: true });
  const db = new DatabaseSync(path);
  let open = true;
  try {
    // A second connection (a bridge still ending) holds the file for a moment at most.
    db.exec('PRAGMA busy_timeout = 5000');
    db.exec('PRAGMA journal_mode = WAL');
    db.exec('PRAGMA foreign_keys = ON');
    // Losing the last key update after a power cut breaks the device's encryption sessions.
    db.exec('PRAGMA synchronous = FULL');
    db.exec(`
      CREATE TABLE IF NOT EXISTS auth (k TEXT PRIMARY KEY, v TEXT NOT NULL) WITHOUT ROWID;
      CREATE TABLE IF NOT EXISTS sent_messages (
        id TEXT PRIMARY KEY, jid TEXT NOT NULL, message BLOB NOT NULL, sent_at INTEGER NOT NULL);
      CREATE INDEX IF NOT EXISTS sent_messages_by_time ON sent_messages (sent_at);
    `);
  } catch (err) {
    db.close();
    throw err;
  }

  const getRow = db.prepare('SELECT v FROM auth WHERE k = ?');
  const putRow = db.prepare('INSERT INTO auth (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v');
  const delRow = db.prepare('DELETE FROM auth WHERE k = ?');
  const putSent = db.prepare(
    'INSERT INTO sent_messages (id, jid, message, sent_at) VALUES (?, ?, ?, ?) ' +
      'ON CONFLICT(id) DO UPDATE SET jid = excluded.jid, message = excluded.message, sent_at = excluded.sent_at'
  );
  const getSent = db.prepare('SELECT message FROM sent_messages WHERE id = ?');
  const pruneSent = db.prepare('DELETE FROM sent_messages WHERE sent_at < ?');

  const setMany = transaction(db, (data) => {
    for (const [type, entries] of Object.entries(data)) {
      for (const [id, value] of Object.entries(entries ?? {})) {
        const k = `${type}/${id}`;
        if (value === null || value === undefined) delRow.run(k);
        else putRow.run(k, encode(value));
      }
    }
  });
  const wipe = transaction(db, () => {
    db.prepare('DELETE FROM auth').run();
    db.prepare('DELETE FROM sent_messages').run();
  });

  const keys = {
    get(type, ids) {
      const out = {};
      for (const id of ids) {
        const row = getRow.get(`${type}/${id}`);
        if (!row) continue;
        let value = decode(row.v);
        if (type === 'app-state-sync-key' && value) value = proto.Message.AppStateSyncKeyData.fromObject(value);
        out[id] = value;
      }
      return out;
    },
    // Every key of one call lands in one transaction: a half-written signal session is worse
    // than the old one.
    set(data) {
      setMany(data);
    },
    clear() {
      wipe();
    },
  };

  return {
    path,
    db,
    keys,
    // Stored creds, or null when the store is fresh.
    loadCreds() {
      const row = getRow.get(CREDS_KEY);
      return row ? decode(row.v) : null;
    },
    saveCreds(creds) {
      putRow.run(CREDS_KEY, encode(creds));
    },
    // Fresh creds for an unpaired device, written at once so that a restart keeps the same keys.
    newCreds() {
      wipe();
      const creds = initAuthCreds();
      putRow.run(CREDS_KEY, encode(creds));
      return creds;
    },
    isPaired() {
      return isPairedCreds(this.loadCreds());
    },
    wipe() {
      wipe();
    },
    rememberSent(id, jid, message, now = Date.now()) {
      if (!id || !message) return;
      putSent.run(id, jid, proto.Message.encode(message).finish(), now);
    },
    sentMessage(id) {
      const row = id ? getSent.get(id) : undefined;
      // BLOBs come back as Uint8Array, which the decoder takes as it is.
      return row ? proto.Message.decode(row.message) : undefined;
    },
    pruneSent(now = Date.now()) {
      return Number(pruneSent.run(now - SENT_KEEP_MS).changes);
    },
    // The database's modes as SQLite reports them on this connection.
    modes() {
      return {
        journal_mode: pragma(db, 'journal_mode'),
        foreign_keys: pragma(db, 'foreign_keys') === 1,
      };
    },
    close() {
      if (!open) return;
      open = false;
      db.close();
    },
  };
}
