// Newline-delimited JSON between the service and the bridge. Requests {"id":N,"op":"...",...};
// replies {"id":N,"ok":true,"result":...} or {"id":N,"ok":false,"error":"text","code":"..."};
// events {"event":"...",...}. Requests run concurrently and replies come in completion order.
import { createInterface } from 'node:readline';

// serve({ input, write, ops, log }) reads requests from `input` until it ends and answers them
// through `write(obj)`. Resolves once the input has ended and every request has been answered.
export function serve({ input, write, ops, log }) {
  const pending = new Set();
  const rl = createInterface({ input, crlfDelay: Infinity });

  const handle = async (line) => {
    let req;
    try {
      req = JSON.parse(line);
    } catch (err) {
      write({ id: null, ok: false, error: `malformed request: ${err.message}`, code: 'bad_request' });
      return;
    }
    if (!req || typeof req !== 'object' || Array.isArray(req) || !Number.isSafeInteger(req.id)) {
      write({ id: null, ok: false, error: 'malformed request: an object with an integer id is required', code: 'bad_request' });
      return;
    }
    const op = Object.hasOwn(ops, req.op) ? ops[req.op] : undefined;
    if (typeof op !== 'function') {
      write({ id: req.id, ok: false, error: `unknown op ${JSON.stringify(String(req.op))}`, code: 'unknown_op' });
      return;
    }
    try {
      const result = await op(req);
      write({ id: req.id, ok: true, result: result ?? {} });
    } catch (err) {
      const code = typeof err?.code === 'string' && /^[a-z_]+$/.test(err.code) ? err.code : 'failed';
      if (code === 'failed') log?.warn({ op: req.op, err: String(err?.message ?? err) }, 'request failed');
      write({ id: req.id, ok: false, error: String(err?.message ?? err), code });
    }
  };

  rl.on('line', (line) => {
    if (line.trim() === '') return;
    const p = handle(line).finally(() => pending.delete(p));
    pending.add(p);
  });
  return new Promise((resolve) => {
    rl.on('close', () => {
      Promise.allSettled([...pending]).then(() => resolve());
    });
  });
}
