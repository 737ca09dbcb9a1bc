// A stand-in for WhatsApp's WebSocket server, for a bridge that must not reach the real one: it
// accepts the upgrade on 127.0.0.1, never answers, and prints one JSON line per event on stdout:
// {"port":N} once listening, {"upgrade":path} per connection, {"frame":base64} per message.
// Run it where the bridge runs (in the test's network namespace): node wa_standin.mjs
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

const say = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);
const server = createServer((req, res) => res.writeHead(404).end());
server.on('upgrade', (req, socket) => {
  const key = req.headers['sec-websocket-key'] ?? '';
  const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  say({ upgrade: req.url });
  let buf = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    // Client frames: FIN/opcode, mask bit and length (7, 16 or 64 bits), 4-byte mask, payload.
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      const masked = (buf[1] & 0x80) !== 0;
      const mask = masked ? buf.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (buf.length < at + len) return;
      const payload = Buffer.from(buf.subarray(at, at + len));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      const opcode = buf[0] & 0x0f;
      buf = buf.subarray(at + len);
      if (opcode === 0x2 || opcode === 0x1) say({ frame: payload.toString('base64') });
    }
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => say({ port: server.address().port }));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
