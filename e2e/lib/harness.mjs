// Starts the real programs on a throw-away data directory and registry, and reads their JSON logs.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = path.resolve(root, process.env.PARLEVO_BUILD_DIR ?? 'build');
export const svcBin = path.join(buildDir, 'apps', 'parlevo-svc', 'parlevo-svc');
export const sendBin = path.join(buildDir, 'apps', 'parlevo-send', 'parlevo-send');

// A fresh sandbox: ProgramData and the registry folder under one temp dir.
export function sandbox(extraEnv = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'parlevo-e2e-'));
  const env = {
    ...process.env,
    ProgramData: path.join(dir, 'programdata'),
    PARLEVO_REGISTRY_DIR: path.join(dir, 'registry'),
    PARLEVO_WHATSAPP: 'simulator',
    PARLEVO_SIM_PAIR_SECONDS: '1',
    PARLEVO_INTERNET_PROBE: '127.0.0.1:9',
    TZ: 'UTC',
    ...extraEnv,
  };
  return {
    dir,
    env,
    dataDir: path.join(dir, 'programdata', 'Parlevox'),
    cleanup: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// Calls onRecord with each line of a program's JSON log as it arrives (a line that is not JSON as
// { msg: line, unparsed: true }).
export function onJSONLines(stream, onRecord) {
  let buf = '';
  stream.on('data', (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      let rec;
      try { rec = JSON.parse(line); } catch { rec = { msg: line, unparsed: true }; }
      onRecord(rec);
    }
  });
}

// A running service whose stdout JSON lines are kept and can be awaited.
export class Service {
  constructor(env, args = []) {
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.proc = spawn(svcBin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    onJSONLines(this.proc.stdout, (rec) => {
      this.lines.push(rec);
      this.#notify();
    });
    this.proc.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => { this.exit = { code, signal }; this.#notify(); resolve(this.exit); });
    });
  }

  #notify() { for (const w of [...this.waiters]) w(); }

  // Resolves with the first log record for which pred holds; rejects after timeoutMs.
  waitFor(pred, timeoutMs = 20000, what = 'log line') {
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.lines.find(pred);
        if (hit) { done(); resolve(hit); return; }
        if (this.exit) { done(); reject(new Error(`service exited (${JSON.stringify(this.exit)}) before ${what}; stderr: ${this.stderr}`)); }
      };
      const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${what}; stderr: ${this.stderr}`)); }, timeoutMs);
      const done = () => { clearTimeout(timer); this.waiters = this.waiters.filter((w) => w !== check); };
      this.waiters.push(check);
      check();
    });
  }

  waitForMsg(msg, timeoutMs) { return this.waitFor((r) => r.msg === msg, timeoutMs, `"${msg}"`); }

  async stop(signal = 'SIGINT', timeoutMs = 20000) {
    if (!this.exit) this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
    const res = await this.exited;
    clearTimeout(timer);
    return res;
  }
}

// Runs parlevo-send with the sandbox's registry; returns status, stdout and stderr.
export function send(env, args) {
  const r = spawnSync(sendBin, args, { env, encoding: 'utf8', timeout: 30000 });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

export function sendJSON(env, args) {
  const r = send(env, args);
  let body;
  try { body = JSON.parse(r.stdout); } catch { body = undefined; }
  return { ...r, body };
}

// Polls fn until it returns a truthy value; fails after timeoutMs.
export async function eventually(fn, timeoutMs = 20000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}
