// Starts parlevo-tray beside a service, with stand-ins for the desktop's programs on PATH, and
// talks to its dashboard server as the page does.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { onJSONLines, svcBin } from './harness.mjs';

export const trayBin = path.join(path.dirname(path.dirname(svcBin)), 'parlevo-tray', 'parlevo-tray');

// Programs the tray starts (browser opener, service manager) replaced by scripts that write their
// arguments to <dir>/<name>.log; systemctl also starts the service again, as the real unit would.
export function desktopStandIns(box) {
  const bin = path.join(box.dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const record = (name, extra = '') => {
    const file = path.join(bin, name);
    writeFileSync(file, `#!/bin/sh\necho "$*" >> "${path.join(bin, name)}.log"\n${extra}`);
    chmodSync(file, 0o755);
  };
  record('xdg-open');
  record('systemctl', `if [ "$1" = start ]; then\n  "${svcBin}" < /dev/null >> "${bin}/svc.out" 2>&1 &\n  echo $! >> "${bin}/svc.pid"\nfi\n`);
  return {
    bin,
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      XDG_RUNTIME_DIR: path.join(box.dir, 'run'),
      XDG_CONFIG_HOME: path.join(box.dir, 'config'),
      BROWSER: '',
    },
    log: (name) => path.join(bin, `${name}.log`),
    pidFile: path.join(bin, 'svc.pid'),
  };
}

// A running tray whose stderr JSON log is kept.
export class Tray {
  constructor(env, args) {
    mkdirSync(env.XDG_RUNTIME_DIR ?? '/tmp', { recursive: true });
    this.lines = [];
    this.stdout = '';
    this.proc = spawn(trayBin, ['-debug', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (c) => { this.stdout += c; });
    onJSONLines(this.proc.stderr, (rec) => this.lines.push(rec));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => { this.exit = { code, signal }; resolve(this.exit); }));
  }

  async url(timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      const hit = this.lines.find((l) => l.msg === 'dashboard listening');
      if (hit) return hit.url;
      if (this.exit) throw new Error(`tray exited ${JSON.stringify(this.exit)}: ${JSON.stringify(this.lines)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('tray did not report its URL');
  }

  async stop() {
    if (!this.exit) this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }
}

// One request to the dashboard server with full control of the headers (fetch() would not let a
// test set Host or Origin). Resolves with { status, body, headers }.
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function status(base) {
  const r = await request(new URL('/status', base));
  return JSON.parse(r.body);
}
