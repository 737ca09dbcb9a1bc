// The real bridge (store, session, protocol) over a scripted stand-in for Baileys' socket, so that
// the service's tests can play WhatsApp's own event shapes through the whole chain. The store
// starts with a paired device.
// FAKE_SCRIPT: a JSON list, one entry per socket opened: {"close": [status, message, data]} closes
// that socket as Baileys does right after it logged in; {} (and every socket past the list) stays
// up. FAKE_SOCKET_LOG: a file that gets one line per socket opened.
import { writeProtocolLine } from '../src/stdio.mjs';
import { appendFileSync } from 'node:fs';
import { makeLogger } from '../src/log.mjs';
import { serve } from '../src/protocol.mjs';
import { Session } from '../src/session.mjs';
import { openStore } from '../src/store.mjs';
import { makeFakeSocketFactory } from './fake-socket.mjs';

const script = JSON.parse(process.env.FAKE_SCRIPT || '[]');
const log = makeLogger();
const store = openStore(process.argv[process.argv.indexOf('--db') + 1]);
if (!store.isPaired()) {
  const creds = store.newCreds();
  Object.assign(creds, { me: { id: '919876543210:5@s.whatsapp.net' }, account: { details: Buffer.from([1]) } });
  store.saveCreds(creds);
}

const { factory, sockets } = makeFakeSocketFactory();
const makeSocket = (config) => {
  const sock = factory(config);
  const step = script[sockets.length - 1] ?? {};
  if (process.env.FAKE_SOCKET_LOG) appendFileSync(process.env.FAKE_SOCKET_LOG, 'socket\n');
  setImmediate(() => {
    sock.ws.emit('open');
    sock.update({ connection: 'open' });
    if (step.close) setImmediate(() => sock.close(...step.close));
  });
  return sock;
};

const session = new Session({
  store,
  makeSocket,
  emit: (ev) => writeProtocolLine(ev),
  log,
  versions: { get: async () => [2, 3000, 1], invalidate() {} },
});
const done = serve({ input: process.stdin, write: writeProtocolLine, ops: session.ops(), log });
writeProtocolLine({ event: 'ready', version: 'scripted', pid: process.pid });
await done;
session.close();
store.close();
process.exit(0);
