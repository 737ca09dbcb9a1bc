// How Baileys' connection updates, disconnect errors and message updates become the bridge's
// events. Pure functions of their inputs, so the mapping is tested without a socket.

// WAMessageStatus values of messages.update.
const STATUS_NAMES = { 2: 'server_ack', 3: 'delivered', 4: 'read', 5: 'played' };
const STATUS_ERROR = 0;
// A server acknowledgement with this error means WhatsApp refused the message for good
// (account restricted, or no privacy token for this contact); resending counts against the
// account.
const PERMANENT_ACK_ERRORS = new Set(['463']);

// Failure codes that refuse the connection itself; reconnecting cannot fix them.
const CONNECT_FAILURES = new Set([403, 406, 409, 411]);

function reasonText(error) {
  const data = error?.data;
  if (data && typeof data === 'object') {
    const attrs = data.attrs && typeof data.attrs === 'object' ? data.attrs : data;
    const parts = [];
    if (typeof data.tag === 'string') parts.push(data.tag);
    for (const k of ['type', 'reason', 'logout_message_header', 'logout_message_subtext']) {
      if (attrs[k] !== undefined && attrs[k] !== null && attrs[k] !== '') parts.push(String(attrs[k]));
    }
    if (parts.length) return `${error.message ?? ''} (${parts.join(', ')})`.trim();
  }
  return String(error?.message ?? '');
}

function intAttr(data, name) {
  const v = data?.attrs?.[name] ?? data?.[name];
  const n = Number.parseInt(v, 10);
  return Number.isFinite(n) ? n : 0;
}

// What a closed socket means. `error` is lastDisconnect.error (a Boom: output.statusCode, data).
// Returns { kind, code, reason, ... }: kind 'closed' for an end we asked for, 'restart' when
// WhatsApp wants a new socket at once, else the name of the event to report.
export function classifyClose(error) {
  if (!error) return { kind: 'closed', code: 0, reason: '' };
  const code = Number(error.output?.statusCode ?? error.statusCode ?? 500) || 500;
  const message = String(error.message ?? '');
  const reason = reasonText(error);
  if (code === 515) return { kind: 'restart', code, reason };
  if (code === 408 && message.includes('QR refs attempts ended')) return { kind: 'pairing_timeout', code, reason };
  if (code === 401) return { kind: 'logged_out', code, reason };
  if (code === 402) {
    return { kind: 'temporary_ban', code: intAttr(error.data, 'code'), expire: intAttr(error.data, 'expire'), reason };
  }
  if (code === 405) return { kind: 'client_outdated', code, reason };
  // Another client took over the session; reconnecting at once would fight it.
  if (code === 440) return { kind: 'stream_error', code, reason };
  if (CONNECT_FAILURES.has(code)) return { kind: 'connect_failure', code, reason };
  // Any other <failure> node is still a refusal of this connection by the server.
  if (message === 'Connection Failure') return { kind: 'connect_failure', code, reason };
  return { kind: 'disconnected', code, reason };
}

// The events one connection.update yields, in order, and whether to open a new socket.
// `session` is the bridge's per-socket record: { qrShown, loggedIn }; it is updated here.
// `me` is the paired identity (creds.me.id) when known.
export function eventsForUpdate(update, session, me) {
  const events = [];
  let restart = false;
  if (update.qr) {
    if (!session.qrShown) {
      session.qrShown = true;
      // WhatsApp answered our registration: the socket is up, the device is not paired yet.
      events.push({ event: 'connected', logged_in: false });
    }
    events.push({ event: 'qr', code: update.qr });
  }
  if (update.isNewLogin && me) events.push({ event: 'pair_success', id: me });
  if (update.connection === 'open') {
    session.loggedIn = true;
    events.push({ event: 'connected', logged_in: true, id: me ?? '' });
  }
  if (update.connection === 'close') {
    session.loggedIn = false;
    const c = classifyClose(update.lastDisconnect?.error);
    events.push({ event: 'socket', up: false });
    if (c.kind === 'restart') restart = true;
    else if (c.kind !== 'closed') {
      const ev = { event: c.kind, code: c.code, reason: c.reason };
      if (c.kind === 'temporary_ban') ev.expire = c.expire;
      events.push(ev);
    }
  }
  return { events, restart };
}

// Receipts and late failures of messages this device sent. `seen` maps message ID → highest
// status reported so far (receipts may arrive twice or out of order).
export function eventsForMessageUpdates(updates, seen) {
  const events = [];
  for (const { key, update } of updates ?? []) {
    if (!key?.fromMe || !key.id || !update || update.status === undefined || update.status === null) continue;
    const status = Number(update.status);
    if (status === STATUS_ERROR) {
      const code = String(update.messageStubParameters?.[0] ?? '');
      events.push({
        event: 'message_failed',
        id: key.id,
        code: Number.parseInt(code, 10) || 0,
        permanent: PERMANENT_ACK_ERRORS.has(code),
      });
      continue;
    }
    const name = STATUS_NAMES[status];
    if (!name || (seen.get(key.id) ?? 0) >= status) continue;
    seen.set(key.id, status);
    events.push({ event: 'receipt', id: key.id, status: name });
  }
  // Bound the memory of receipts: oldest entries go first (Map keeps insertion order).
  while (seen.size > 5000) seen.delete(seen.keys().next().value);
  return events;
}

// The pairing QR text is "<url>#ref,noiseKey,identityKey,advSecret,platform": after WhatsApp
// asks for a fresh registration the advertised secret changes, and every later code must carry
// the new one.
export function withAdvSecret(qr, advSecret) {
  const hash = qr.indexOf('#');
  if (hash < 0 || !advSecret) return qr;
  const fields = qr.slice(hash + 1).split(',');
  if (fields.length < 4) return qr;
  fields[3] = advSecret;
  return qr.slice(0, hash + 1) + fields.join(',');
}
