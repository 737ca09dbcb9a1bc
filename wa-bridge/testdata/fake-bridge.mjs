// A scripted stand-in for the bridge, for the service's tests of its side of the protocol.
// FAKE_FIRST: the device.first result (JSON). FAKE_EVENTS: events (JSON array) sent after each
// connect, stamped with the current client. send_text drives failures by its text: "hang" never
// answers, "die" exits mid-request, "stall" stops reading input, "err:<code>" answers with that error code.
// FAKE_NUMBERS_REPLY: the on_whatsapp result (JSON) instead of the even-digit rule.
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const write = (o) => process.stdout.write(JSON.stringify(o) + '\n');
let client = 0;
let connected = false;

process.stderr.write(JSON.stringify({ level: 40, time: Date.now(), msg: 'fake bridge warming up', answer: 42 }) + '\n');
process.stderr.write('plain text on stderr\n');

const ops = {
  'device.first': () => JSON.parse(process.env.FAKE_FIRST || '{"found":false}'),
  'device.delete': () => ({}),
  'client.new': (req) => {
    client += 1;
    connected = false;
    return { client, fresh: req.fresh, os: req.os, platform_type: req.platform_type };
  },
  connect: (req) => {
    if (req.client !== client) throw Object.assign(new Error('websocket not connected'), { code: 'not_connected' });
    if (connected) throw Object.assign(new Error('websocket already connected'), { code: 'already_connected' });
    connected = true;
    setImmediate(() => {
      for (const ev of JSON.parse(process.env.FAKE_EVENTS || '[]')) write({ ...ev, client });
    });
    return {};
  },
  disconnect: () => {
    connected = false;
    return {};
  },
  status: () => ({ pid: process.pid, client }),
  send_text: (req) => {
    if (req.text === 'hang') return new Promise(() => {});
    if (req.text === 'die') process.exit(3);
    if (req.text === 'stall') {
      // Stops reading requests, as a bridge whose event loop is stuck would.
      process.stdin.pause();
      rl.pause();
      return { id: 'stalled' };
    }
    if (req.text.startsWith('err:')) {
      const code = req.text.slice(4);
      throw Object.assign(new Error(`simulated ${code}`), { code });
    }
    return { id: `ID:${req.jid}:${req.text}` };
  },
  send_media: (req) => ({ id: `MEDIA:${req.class}:${req.file_name}:${readFileSync(req.path).toString('hex')}` }),
  on_whatsapp: (req) => (process.env.FAKE_NUMBERS_REPLY ? JSON.parse(process.env.FAKE_NUMBERS_REPLY) : {
    results: req.numbers.map((n) => ({ query: n, jid: `${n.slice(1)}@s.whatsapp.net`, exists: Number(n.at(-1)) % 2 === 0 })),
  }),
};

const rl = createInterface({ input: process.stdin });
rl.on('line', async (line) => {
  const req = JSON.parse(line);
  try {
    const result = await ops[req.op](req);
    write({ id: req.id, ok: true, result });
  } catch (err) {
    write({ id: req.id, ok: false, error: err.message, code: err.code ?? 'failed' });
  }
}).on('close', () => process.exit(0));

write({ event: 'ready', version: 'fake', pid: process.pid });
