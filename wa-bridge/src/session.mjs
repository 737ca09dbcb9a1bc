// The bridge's one WhatsApp client: a Baileys socket at a time over the SQLite store, driven by
// the operations the service sends. The socket factory is injected so tests use a fake.
import { randomBytes } from 'node:crypto';
import { statSync } from 'node:fs';
import { posix, win32 } from 'node:path';
import { USyncQuery, USyncUser, proto } from '@whiskeysockets/baileys';
import { eventsForMessageUpdates, eventsForUpdate, withAdvSecret } from './events.mjs';
import { isPairedCreds, phoneOf } from './store.mjs';

// An error reply: `code` is what the service reads, the message is for people.
export class BridgeError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const MEDIA_FIELDS = { document: 'document', image: 'image', video: 'video', audio: 'audio' };

function requireString(req, name) {
  const v = req[name];
  if (typeof v !== 'string' || v === '') throw new BridgeError('bad_request', `${name} required`);
  return v;
}

// Browser triple that announces the companion as `os` with the platform `platformType`
// (a DeviceProps.PlatformType value; 1 is CHROME).
export function browserFor(os, platformType) {
  const name = proto.DeviceProps.PlatformType[platformType] ?? 'CHROME';
  const browser = name.charAt(0) + name.slice(1).toLowerCase();
  return [os || 'Windows', browser, '10.0.22631'];
}

export class Session {
  // deps: { store, makeSocket(config), emit(event), log, versions: { get(): Promise<[n,n,n]>,
  // invalidate() }, wsUrl?, now? }
  constructor(deps) {
    this.deps = deps;
    this.store = deps.store;
    this.clientId = 0; // the service's current client object; older ones are refused
    this.creds = null;
    this.browser = browserFor('Windows', 1);
    this.current = null; // { sock, up, loggedIn, qrShown, lastQr, retired }
    this.receipts = new Map();
    this.sentSincePrune = 0;
    // Phone-number sends that may still be retried once by LID after a 463: id → { jid, content }.
    this.pnSends = new Map();
    // A LID retry's message ID → the original ID the service knows.
    this.aliases = new Map();
  }

  ops() {
    return {
      status: () => this.status(),
      'device.first': () => this.deviceFirst(),
      'device.delete': () => this.deviceDelete(),
      'client.new': (req) => this.clientNew(req),
      connect: (req) => this.connect(req),
      disconnect: (req) => this.disconnect(req),
      logout: (req) => this.logout(req),
      pair_phone: (req) => this.pairPhone(req),
      presence: (req) => this.presence(req),
      chat_presence: (req) => this.chatPresence(req),
      on_whatsapp: (req) => this.onWhatsApp(req),
      send_text: (req) => this.sendText(req),
      send_media: (req) => this.sendMedia(req),
      revoke: (req) => this.revoke(req),
    };
  }

  status() {
    const s = this.current;
    return {
      client: this.clientId,
      socket: Boolean(s?.up),
      logged_in: Boolean(s?.loggedIn),
      paired: isPairedCreds(this.creds ?? this.store.loadCreds()),
      phone: phoneOf(this.creds ?? this.store.loadCreds()),
      ...this.store.modes(),
    };
  }

  deviceFirst() {
    const creds = this.store.loadCreds();
    if (!isPairedCreds(creds)) return { found: false };
    return { found: true, id: creds.me.id };
  }

  deviceDelete() {
    this.endSocket();
    this.store.wipe();
    this.creds = null;
    return {};
  }

  // Makes the bridge serve a new client object of the service, for the stored device or a fresh
  // one. Any socket of an earlier client ends first.
  clientNew(req) {
    const fresh = req.fresh === true;
    this.endSocket();
    if (typeof req.os === 'string' || Number.isInteger(req.platform_type)) {
      this.browser = browserFor(req.os, req.platform_type ?? 1);
    }
    const stored = this.store.loadCreds();
    if (fresh) {
      // Never throw away a linked account to make room for a new pairing: the service deletes
      // the device first when it means to.
      if (isPairedCreds(stored)) throw new BridgeError('permanent', 'the store holds a paired device; delete it first');
      this.creds = this.store.newCreds();
    } else {
      if (!isPairedCreds(stored)) throw new BridgeError('permanent', 'no paired device in the store');
      this.creds = stored;
    }
    this.clientId += 1;
    return { client: this.clientId };
  }

  checkClient(req) {
    if (!this.creds || req.client !== this.clientId) {
      throw new BridgeError('not_connected', 'websocket not connected (client object replaced)');
    }
  }

  liveSocket(req, needLogin = true) {
    this.checkClient(req);
    const s = this.current;
    if (!s || !s.up) throw new BridgeError('not_connected', 'websocket not connected');
    if (needLogin && !s.loggedIn) throw new BridgeError('not_logged_in', 'not logged in');
    return s.sock;
  }

  async connect(req) {
    this.checkClient(req);
    if (this.current && !this.current.retired) throw new BridgeError('already_connected', 'websocket already connected');
    await this.openSocket();
    return {};
  }

  async openSocket() {
    const version = await this.deps.versions.get();
    // A client may have been replaced or connected while the version was looked up.
    if (this.current && !this.current.retired) return;
    const store = this.store;
    const config = {
      version,
      auth: { creds: this.creds, keys: store.keys },
      logger: this.deps.log,
      browser: this.browser,
      markOnlineOnConnect: false,
      syncFullHistory: false,
      // Recipients who could not decrypt ask for a resend; without the original they would see
      // "Waiting for this message".
      getMessage: async (key) => store.sentMessage(key?.id),
    };
    if (this.deps.wsUrl) config.waWebSocketUrl = this.deps.wsUrl;
    const sock = this.deps.makeSocket(config);
    const s = { sock, up: false, loggedIn: false, qrShown: false, lastQr: '', retired: false, client: this.clientId };
    this.current = s;
    const creds = this.creds;
    // Listeners go on synchronously: 'connecting' is emitted on the next tick.
    sock.ev.on('creds.update', () => {
      if (!s.retired && this.creds === creds) store.saveCreds(creds);
    });
    sock.ev.on('connection.update', (update) => this.onConnectionUpdate(s, update));
    sock.ev.on('messages.update', (updates) => this.onMessageUpdates(s, updates));
    sock.ws?.on?.('open', () => {
      if (s.retired) return;
      s.up = true;
      this.emit(s, { event: 'socket', up: true });
    });
    sock.ws?.on?.('CB:notification,type:companion_reg_refresh', () => this.onRegRefresh(s));
  }

  onMessageUpdates(s, updates) {
    const passed = [];
    for (const u of updates ?? []) {
      let { key } = u;
      const original = key?.id ? this.aliases.get(key.id) : undefined;
      if (original) key = { ...key, id: original };
      if (key?.fromMe && Number(u.update?.status) === 0 && String(u.update?.messageStubParameters?.[0] ?? '') === '463') {
        const pn = this.pnSends.get(key.id);
        this.pnSends.delete(key.id);
        if (pn && this.retryByLID(s, key.id, pn, u)) continue;
      }
      passed.push(original ? { ...u, key } : u);
    }
    for (const ev of eventsForMessageUpdates(passed, this.receipts)) this.emit(s, ev);
  }

  // The LID WhatsApp knows the contact by, or null.
  async lidFor(sock, jid) {
    try {
      const lid = await sock.signalRepository?.lidMapping?.getLIDForPN?.(jid);
      return typeof lid === 'string' && lid.endsWith('@lid') ? lid : null;
    } catch (err) {
      this.deps.log.warn({ err: String(err?.message ?? err) }, 'LID look-up failed');
      return null;
    }
  }

  // A 463 on a phone-number send: sent once more to the contact's LID when one is known by now,
  // never more. False when no retry is possible (the refusal is reported as it is).
  retryByLID(s, id, pn, update) {
    if (!s.sock.signalRepository?.lidMapping?.getLIDForPN) return false;
    const refuse = () => {
      for (const ev of eventsForMessageUpdates([update], this.receipts)) this.emit(s, ev);
    };
    (async () => {
      const lid = await this.lidFor(s.sock, pn.jid);
      if (!lid || s.retired) return refuse();
      const msg = await s.sock.sendMessage(lid, pn.content);
      const newId = msg?.key?.id;
      if (!newId) return refuse();
      this.aliases.set(newId, id);
      while (this.aliases.size > 2000) this.aliases.delete(this.aliases.keys().next().value);
      if (msg.message) this.store.rememberSent(newId, lid, msg.message);
      this.deps.log.info({ id, retry: newId }, 'refused send retried by LID');
    })().catch((err) => {
      this.deps.log.warn({ id, err: String(err?.message ?? err) }, 'LID retry failed');
      refuse();
    });
    return true;
  }

  emit(s, ev) {
    if (s.retired) return;
    this.deps.emit({ ...ev, client: s.client });
  }

  onConnectionUpdate(s, update) {
    if (s.retired) return;
    if (update.qr) {
      update = { ...update, qr: withAdvSecret(update.qr, this.creds?.advSecretKey) };
      s.lastQr = update.qr;
    }
    const me = isPairedCreds(this.creds) ? this.creds.me.id : undefined;
    const { events, restart } = eventsForUpdate(update, s, me);
    if (update.connection === 'close') {
      s.up = false;
      s.loggedIn = false;
    }
    for (const ev of events) {
      // WhatsApp refuses this client version: the next socket must ask for the current one.
      if (ev.event === 'client_outdated') this.deps.versions.invalidate?.();
      // The phone unlinked this device (our own logout retires the socket first, so this is
      // news): its keys are revoked for good, and keeping them would make every reconnect end
      // logged out again. Forget them, so that the next client is a fresh pairing with a new QR.
      if (ev.event === 'logged_out' && this.clientId === s.client) {
        this.store.wipe();
        this.creds = null;
      }
    }
    for (const ev of events) this.emit(s, ev);
    if (update.connection === 'close') {
      s.retired = true;
      if (this.current === s) this.current = null;
      // After a scan (and whenever WhatsApp asks) a new socket on the same keys must follow at
      // once; waiting for the supervisor would let the pairing lapse.
      if (restart && this.creds && this.clientId === s.client) {
        this.openSocket().catch((err) => {
          this.deps.log.error({ err: String(err?.message ?? err) }, 'reopen after restart request failed');
          this.deps.emit({ event: 'disconnected', code: 515, reason: String(err?.message ?? err), client: s.client });
        });
      }
    }
  }

  // WhatsApp asks an unpaired companion to register again with a new advertised secret; the code
  // on screen must then carry that secret, or the phone's scan is refused.
  onRegRefresh(s) {
    if (s.retired || !this.creds || isPairedCreds(this.creds)) return;
    this.creds.advSecretKey = randomBytes(32).toString('base64');
    this.store.saveCreds(this.creds);
    if (s.lastQr) {
      s.lastQr = withAdvSecret(s.lastQr, this.creds.advSecretKey);
      this.emit(s, { event: 'qr', code: s.lastQr });
    }
  }

  endSocket() {
    const s = this.current;
    this.current = null;
    if (!s) return;
    const wasUp = s.up;
    s.retired = true;
    s.up = false;
    s.loggedIn = false;
    if (wasUp) this.deps.emit({ event: 'socket', up: false, client: s.client });
    try {
      s.sock.end(undefined);
    } catch (err) {
      this.deps.log.warn({ err: String(err?.message ?? err) }, 'socket end failed');
    }
  }

  disconnect(req) {
    if (req.client === this.clientId) this.endSocket();
    return {};
  }

  async logout(req) {
    this.checkClient(req);
    const s = this.current;
    if (!s || !s.loggedIn) throw new BridgeError('not_logged_in', 'not logged in');
    s.retired = true; // the close that follows is ours, not news
    this.current = null;
    try {
      await s.sock.logout();
    } finally {
      this.deps.emit({ event: 'socket', up: false, client: s.client });
      try {
        s.sock.end(undefined);
      } catch {
        // already closed by logout
      }
    }
    return {};
  }

  // Linking by phone number: the 8-character code the user types on the phone instead of scanning
  // the QR. WhatsApp takes the request only once it has offered the first QR code; the pairing then
  // ends with the same events as a scan.
  async pairPhone(req) {
    this.checkClient(req);
    const phone = req.phone;
    if (typeof phone !== 'string' || !/^\d{8,15}$/.test(phone)) throw new BridgeError('bad_request', 'phone must be 8 to 15 digits');
    if (isPairedCreds(this.creds)) throw new BridgeError('already_paired', 'this device is already linked');
    const s = this.current;
    if (!s || !s.up || !s.lastQr) throw new BridgeError('not_ready', 'pairing has not started yet; try again in a few seconds');
    const code = await s.sock.requestPairingCode(phone);
    return { code: String(code ?? '') };
  }

  // 'available' while typing only: a companion that stays available silences the notifications
  // on the owner's phone.
  async presence(req) {
    const type = req.type ?? 'available';
    if (type !== 'available' && type !== 'unavailable') throw new BridgeError('bad_request', 'type must be available or unavailable');
    await this.liveSocket(req).sendPresenceUpdate(type);
    return {};
  }

  async chatPresence(req) {
    const jid = requireString(req, 'jid');
    const presence = req.presence;
    if (presence !== 'composing' && presence !== 'paused') throw new BridgeError('bad_request', 'presence must be composing or paused');
    await this.liveSocket(req).sendPresenceUpdate(presence, jid);
    return {};
  }

  // Asks WhatsApp's contact list query directly: Baileys' own onWhatsApp drops the unregistered
  // entries, so an answer without any list would look like "nobody is on WhatsApp" and be cached
  // for a month. Only a list that names the number as not registered, or leaves it out while
  // answering for others, is a negative verdict; no list at all is an error.
  async onWhatsApp(req) {
    const numbers = req.numbers;
    if (!Array.isArray(numbers) || numbers.length === 0 || numbers.some((n) => typeof n !== 'string' || !/^\+?\d+$/.test(n))) {
      throw new BridgeError('bad_request', 'numbers must be "+" and digits');
    }
    const sock = this.liveSocket(req);
    const query = new USyncQuery().withContactProtocol();
    for (const n of numbers) query.withUser(new USyncUser().withPhone(`+${n.replace(/^\+/, '')}`));
    const answer = await sock.executeUSyncQuery(query);
    const list = answer?.list;
    if (!Array.isArray(list) || list.length === 0) {
      throw new BridgeError('failed', 'number lookup: WhatsApp answered without a list of numbers');
    }
    const byUser = new Map();
    for (const r of list) {
      const user = String(r?.id ?? '').split('@')[0].split(':')[0];
      if (user) byUser.set(user, r);
    }
    const results = numbers.map((n) => {
      const digits = n.replace(/^\+/, '');
      const r = byUser.get(digits);
      return { query: `+${digits}`, jid: r?.id ?? `${digits}@s.whatsapp.net`, exists: r?.contact === true };
    });
    return { results };
  }

  async send(req, content) {
    const jid = requireString(req, 'jid');
    const sock = this.liveSocket(req);
    // Contacts moved to LID addressing refuse phone-number sends (463): send to the LID when
    // WhatsApp has told us one.
    const to = jid.endsWith('@s.whatsapp.net') ? ((await this.lidFor(sock, jid)) ?? jid) : jid;
    const msg = await sock.sendMessage(to, content);
    const id = msg?.key?.id ?? '';
    if (id && to === jid && jid.endsWith('@s.whatsapp.net')) {
      this.pnSends.set(id, { jid, content });
      while (this.pnSends.size > 2000) this.pnSends.delete(this.pnSends.keys().next().value);
    }
    if (id && msg.message) {
      this.store.rememberSent(id, to, msg.message);
      if (++this.sentSincePrune >= 100) {
        this.sentSincePrune = 0;
        this.store.pruneSent();
      }
    }
    return { id };
  }

  async sendText(req) {
    if (typeof req.text !== 'string') throw new BridgeError('bad_request', 'text required');
    return this.send(req, { text: req.text });
  }

  // The file goes by path, read and streamed by the library: a document of hundreds of megabytes
  // never sits in memory or in one protocol line.
  async sendMedia(req) {
    const field = MEDIA_FIELDS[req.class];
    if (!field) throw new BridgeError('bad_request', 'class must be document, image, video or audio');
    const path = requireString(req, 'path');
    // Anything but a local file name could make the library fetch a URL.
    if (!posix.isAbsolute(path) && !win32.isAbsolute(path)) throw new BridgeError('bad_request', 'path must be absolute');
    let st;
    try {
      st = statSync(path);
    } catch (err) {
      throw new BridgeError('failed', `read file ${JSON.stringify(path)}: ${err.message}`);
    }
    if (!st.isFile()) throw new BridgeError('failed', `read file ${JSON.stringify(path)}: not a regular file`);
    const content = { [field]: { url: path }, mimetype: requireString(req, 'mimetype') };
    if (field !== 'audio') content.caption = typeof req.caption === 'string' ? req.caption : '';
    if (field === 'document') {
      content.fileName = typeof req.file_name === 'string' ? req.file_name : 'document';
      if (typeof req.title === 'string' && req.title) content.title = req.title;
    }
    return this.send(req, content);
  }

  async revoke(req) {
    const jid = requireString(req, 'jid');
    const id = requireString(req, 'id');
    const sock = this.liveSocket(req);
    await sock.sendMessage(jid, { delete: { remoteJid: jid, fromMe: true, id } });
    return {};
  }

  // Ends the socket for good (process shutdown).
  close() {
    this.endSocket();
  }
}
