#!/usr/bin/env node
// The WhatsApp bridge: a child process of the service holding the linked-device session.
// Usage: node bridge.mjs --db <session/whatsapp.db>   (or PARLEVO_WA_DB)
// Settings from the environment: PARLEVO_WA_URL (WhatsApp's WebSocket address),
// PARLEVO_WA_VERSION ("2.3000.N": skip the version look-up), PARLEVO_BRIDGE_LOG_LEVEL.
import { writeProtocolLine } from './stdio.mjs';
import makeWASocket, { fetchLatestWaWebVersion } from '@whiskeysockets/baileys';
import { makeLogger } from './log.mjs';
import { serve } from './protocol.mjs';
import { Session } from './session.mjs';
import { openStore } from './store.mjs';

const BRIDGE_VERSION = '1';

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

// "2.3000.1023223821" → [2, 3000, 1023223821]; anything else is refused rather than guessed.
export function parseVersion(text) {
  const parts = String(text).trim().split('.');
  if (parts.length !== 3 || parts.some((p) => !/^\d+$/.test(p))) {
    throw new Error(`PARLEVO_WA_VERSION must look like 2.3000.1023223821, got ${JSON.stringify(text)}`);
  }
  return parts.map(Number);
}

function versionSource(log) {
  let cached;
  return async () => {
    if (process.env.PARLEVO_WA_VERSION) return parseVersion(process.env.PARLEVO_WA_VERSION);
    if (!cached) {
      // Never throws: falls back to the version bundled with the library.
      cached = fetchLatestWaWebVersion({ signal: AbortSignal.timeout(10_000) }).then((r) => {
        if (r.error) log.warn({ err: String(r.error?.message ?? r.error) }, 'version look-up failed; using the bundled version');
        return r.version;
      });
    }
    return cached;
  };
}

async function main() {
  const log = makeLogger();
  const dbPath = argValue('--db') || process.env.PARLEVO_WA_DB;
  if (!dbPath) {
    log.error('no session database given (--db or PARLEVO_WA_DB)');
    process.exit(2);
  }
  if (process.env.PARLEVO_WA_VERSION) parseVersion(process.env.PARLEVO_WA_VERSION);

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
    version: versionSource(log),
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
