// The WhatsApp Web client version the socket announces. WhatsApp refuses stale versions (405), so
// the current one is looked up on WhatsApp's web server; the address is a setting so that tests
// (and offices behind a proxy) can point it elsewhere.
import { DEFAULT_CONNECTION_CONFIG } from '@whiskeysockets/baileys';

export const DEFAULT_VERSION_URL = 'https://web.whatsapp.com/sw.js';
const LOOKUP_TIMEOUT_MS = 10_000;
const REVISION = /\\?"client_revision\\?":\s*(\d+)/;

// "2.3000.1023223821" → [2, 3000, 1023223821]; anything else is refused rather than guessed.
export function parseVersion(text) {
  const parts = String(text).trim().split('.');
  if (parts.length !== 3 || parts.some((p) => !/^\d+$/.test(p))) {
    throw new Error(`PARLEVO_WA_VERSION must look like 2.3000.1023223821, got ${JSON.stringify(text)}`);
  }
  return parts.map(Number);
}

// get() gives the version for the next socket. A looked-up version is kept until invalidate()
// (WhatsApp said the client is outdated); after a failed look-up the bundled version is used for
// that socket only and the next get() tries again, so a PC that boots before its network still
// ends up with the current version.
export class VersionSource {
  // opts: { fixed?: "2.3000.N", url?, log, fetch? (for tests), timeoutMs? }
  constructor(opts) {
    this.fixed = opts.fixed ? parseVersion(opts.fixed) : undefined;
    this.url = opts.url || DEFAULT_VERSION_URL;
    this.log = opts.log;
    this.fetch = opts.fetch ?? globalThis.fetch;
    this.timeoutMs = opts.timeoutMs ?? LOOKUP_TIMEOUT_MS;
    this.known = undefined;
    this.inflight = undefined;
    this.lookups = 0;
    this.lastError = undefined;
  }

  async get() {
    if (this.fixed) return this.fixed;
    if (this.known) return this.known;
    if (!this.inflight) {
      this.inflight = this.lookup().finally(() => {
        this.inflight = undefined;
      });
    }
    return this.inflight;
  }

  invalidate() {
    this.known = undefined;
  }

  async lookup() {
    this.lookups += 1;
    try {
      const res = await this.fetch(this.url, { signal: AbortSignal.timeout(this.timeoutMs) });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const match = (await res.text()).match(REVISION);
      if (!match) throw new Error('no client revision in the answer');
      this.known = [2, 3000, Number(match[1])];
      this.lastError = undefined;
      return this.known;
    } catch (err) {
      const bundled = DEFAULT_CONNECTION_CONFIG.version;
      const why = String(err?.message ?? err);
      // Offline, every reconnect fails the same way: say it once, not every few minutes.
      if (why !== this.lastError) {
        this.log?.warn({ err: why, url: this.url, version: bundled.join('.') },
          'version look-up failed; using the bundled version and looking it up again on the next connect');
      }
      this.lastError = why;
      return bundled;
    }
  }
}
