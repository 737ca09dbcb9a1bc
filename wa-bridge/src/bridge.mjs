#!/usr/bin/env node
// The WhatsApp bridge: a child process of the service holding the linked-device session.
// Usage: node bridge.mjs --db <session/whatsapp.db>   (or PARLEVO_WA_DB)
// Settings from the environment: PARLEVO_WA_URL (WhatsApp's WebSocket address),
// PARLEVO_WA_VERSION ("2.3000.N": skip the version look-up), PARLEVO_WA_VERSION_URL (where the
// current version is looked up), PARLEVO_BRIDGE_LOG_LEVEL.
import { writeProtocolLine } from './stdio.mjs';
import makeWASocket from '@whiskeysockets/baileys';
import { makeLogger } from './log.mjs';
import { serve } from './protocol.mjs';
import { Session } from './session.mjs';
import { openStore } from './store.mjs';
import { VersionSource } from './version.mjs';

const BRIDGE_VERSION = '1';

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

async function main() {
  const log = makeLogger();
  const dbPath = argValue('--db') || process.env.PARLEVO_WA_DB;
  if (!dbPath) {
    log.error('no session database given (--db or PARLEVO_WA_DB)');
    process.exit(2);
  }
  const versions = new VersionSource({
    fixed: process.env.PARLEVO_WA_VERSION,
    url: process.env.PARLEVO_WA_VERSION_URL,
    log,
  });

  let store;
  try {
    store = openStore(dbPath);
  } catch (err) {
    writeProtocolLine({ event: 'fatal', error: `open store: ${err.message}` });
    log.error({ err: err.message, db: dbPath }, 'open store failed');
    process.exit(1);
  }

  const session = new Session({
    store,
    makeSocket: makeWASocket,
    emit: (ev) => writeProtocolLine(ev),
    log,
    versions,
    wsUrl: process.env.PARLEVO_WA_URL || undefined,
  });

  let stopping = false;
  const stop = (why) => {
    if (stopping) return;
    stopping = true;
    log.info({ why }, 'bridge stopping');
    session.close();
    store.close();
    // Baileys leaves no timers behind once its socket is closed; exit now all the same so that a
    // stuck library call cannot keep an orphan alive.
    setImmediate(() => process.exit(0));
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('uncaughtException', (err) => {
    log.error({ err: String(err?.stack ?? err) }, 'uncaught exception');
  });
  process.on('unhandledRejection', (err) => {
    log.error({ err: String(err?.stack ?? err) }, 'unhandled rejection');
  });

  const done = serve({ input: process.stdin, write: writeProtocolLine, ops: session.ops(), log });
  writeProtocolLine({ event: 'ready', version: BRIDGE_VERSION, pid: process.pid, db: dbPath });
  await done;
  stop('stdin closed');
}

main();
