// The README's run command, tried as a new user would, with the simulated WhatsApp so nothing
// leaves this machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sandbox, sendJSON } from '../lib/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

test('scripts/run.sh starts a service that parlevo-send can talk to, and Ctrl+C stops it', async (t) => {
  const box = sandbox();
  t.after(box.cleanup);
  const runDir = path.join(box.dir, 'run');
  const env = { ...box.env, PARLEVO_RUN_DIR: runDir, PARLEVO_REGISTRY_DIR: path.join(runDir, 'registry') };
  delete env.ProgramData;
  const proc = spawn(path.join(root, 'scripts', 'run.sh'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => proc.kill('SIGKILL'));
  let out = '';
  await new Promise((resolve, reject) => {
    // The hint to use another terminal comes only once the service answers.
    const timer = setTimeout(() => reject(new Error(`no hint to use another terminal in: ${out}`)), 600000);
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      if (/in another terminal:[\s\S]*parlevo-send call GET \/api\/health/.test(out)) { clearTimeout(timer); resolve(); }
    });
    proc.on('exit', () => { clearTimeout(timer); reject(new Error(`run.sh ended early: ${out}`)); });
  });
  // The simulator keeps a folder of its own, so a simulated "send" never touches real data.
  assert.ok(out.includes(`the simulated WhatsApp, data in ${path.join(runDir, 'sim', 'Parlevox')}`), out);
  const dashboard = /dashboard at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
  assert.ok(dashboard, out);
  const page = await fetch(dashboard[1]);
  assert.equal(page.status, 200);

  const health = sendJSON(env, ['call', 'GET', '/api/health']);
  assert.equal(health.code, 0, health.stderr);
  assert.equal(health.body.version, '1.0.32');

  proc.kill('SIGINT');
  assert.deepEqual(await exited, { code: 0, signal: null });
});
