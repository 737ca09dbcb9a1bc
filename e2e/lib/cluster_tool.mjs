// Runs inside a test's network namespace: one raw HTTP request, one UDP announcement, or a
// stand-in "hub" that answers everything but holds no cluster secret. Prints JSON results.
import dgram from 'node:dgram';
import http from 'node:http';

const [op, argText] = process.argv.slice(2);
const args = JSON.parse(argText ?? '{}');

if (op === 'request') {
  const body = args.body ?? '';
  const req = http.request(args.url, { method: args.method ?? 'GET', headers: { 'Content-Type': 'application/json', ...(args.headers ?? {}) } }, (res) => {
    let data = '';
    res.on('data', (c) => { data += c; });
    res.on('end', () => { process.stdout.write(JSON.stringify({ status: res.statusCode, headers: res.headers, body: data })); });
  });
  req.on('error', (e) => { process.stdout.write(JSON.stringify({ error: e.message })); });
  req.end(body);
} else if (op === 'announce') {
  const sock = dgram.createSocket('udp4');
  sock.bind(() => {
    sock.setBroadcast(true);
    sock.send(Buffer.from(args.message), args.port, args.to, () => sock.close());
  });
} else if (op === 'flood') {
  // Many datagrams as fast as one socket sends them.
  const sock = dgram.createSocket('udp4');
  sock.bind(async () => {
    sock.setBroadcast(true);
    const msg = Buffer.from(args.message);
    let pending = 0;
    for (let i = 0; i < args.count; i++) {
      pending++;
      sock.send(msg, args.port, args.to, () => { pending--; });
      if (i % 1000 === 999) await new Promise((r) => setImmediate(r));
    }
    while (pending > 0) await new Promise((r) => setTimeout(r, 10));
    sock.close();
    process.stdout.write(JSON.stringify({ sent: args.count }));
  });
} else if (op === 'slow') {
  // Many connections that each send a request's headers and then dribble its body a byte a second,
  // held open until the process is killed.
  const net = await import('node:net');
  let open = 0;
  for (let i = 0; i < args.count; i++) {
    const sock = net.connect({ host: args.host, port: args.port, localAddress: args.from });
    sock.on('error', () => {});
    sock.on('connect', () => {
      open++;
      sock.write(`POST /api/cluster/ingest HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: 66060288\r\n` +
        `X-Parlevo-Timestamp: ${Math.floor(Date.now() / 1000)}\r\nX-Parlevo-Nonce: n${i}\r\nX-Parlevo-Signature: ${'0'.repeat(64)}\r\n\r\n`);
      if (args.fast) {
        // As fast as the hub reads: 1 MiB at a time until it closes the connection.
        const chunk = Buffer.alloc(1 << 20, 0x41);
        const pump = () => { while (!sock.destroyed && sock.write(chunk)); };
        sock.on('drain', pump);
        pump();
        return;
      }
      const t = setInterval(() => { if (!sock.destroyed) sock.write('x'); else clearInterval(t); }, 1000);
    });
  }
  setTimeout(() => process.stdout.write(JSON.stringify({ started: args.count }) + '\n'), 1000);
} else if (op === 'rogue') {
  // Answers every request 200 with a made-up proof, and logs what it was sent.
  const server = http.createServer((req, res) => {
    process.stdout.write(JSON.stringify({ method: req.method, url: req.url }) + '\n');
    res.writeHead(200, { 'X-Parlevo-Proof': '0'.repeat(64), 'Content-Type': 'application/json' });
    res.end('{"success":true,"message_id":"ROGUE","status":"pending"}\n');
  });
  server.listen(args.port, args.host, () => process.stdout.write(JSON.stringify({ listening: true }) + '\n'));
} else {
  process.stderr.write(`unknown op ${op}\n`);
  process.exit(2);
}
