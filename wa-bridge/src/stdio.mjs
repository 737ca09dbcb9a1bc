// Imported first by the entry point: standard output carries the protocol and nothing else, so
// every other writer (console.*, libraries printing with process.stdout.write) goes to stderr.
const protocolWrite = process.stdout.write.bind(process.stdout);

for (const name of ['log', 'info', 'debug', 'warn', 'error', 'trace', 'dir']) {
  console[name] = (...args) => {
    process.stderr.write(
      JSON.stringify({ level: 40, time: Date.now(), msg: args.map(String).join(' '), source: 'console' }) + '\n'
    );
  };
}
process.stdout.write = (chunk, encoding, cb) => process.stderr.write(chunk, encoding, cb);

// Writes one protocol line. Callers hand in plain objects.
export function writeProtocolLine(obj) {
  return protocolWrite(JSON.stringify(obj) + '\n');
}
