// A stand-in for a Baileys socket: the same event emitters and methods the session uses, driven
// by the test.
import { EventEmitter } from 'node:events';

export function makeFakeSocketFactory() {
  const sockets = [];
  const factory = (config) => {
    const sock = {
      config,
      ev: new EventEmitter(),
      ws: new EventEmitter(),
      ended: 0,
      sent: [],
      presences: [],
      loggedOut: false,
      // What executeUSyncQuery resolves to, in Baileys' shape: { list: [{ id, contact }], sideList }
      // or undefined (an answer that was not a result).
      usyncAnswer: undefined,
      end() {
        this.ended += 1;
      },
      pairingRequests: [],
      async requestPairingCode(phone) {
        this.pairingRequests.push(phone);
        return 'K7PQ2M9X';
      },
      async logout() {
        this.loggedOut = true;
      },
      async sendPresenceUpdate(type, jid) {
        this.presences.push([type, jid]);
      },
      async executeUSyncQuery(query) {
        this.asked = query.users.map((u) => u.phone);
        this.askedProtocols = query.protocols.map((p) => p.name);
        return this.usyncAnswer;
      },
      async sendMessage(jid, content) {
        this.sent.push([jid, content]);
        const message = content.text !== undefined ? { conversation: content.text } : { documentMessage: { fileName: content.fileName ?? '', caption: content.caption ?? '' } };
        return { key: { id: `MSG${this.sent.length}`, remoteJid: jid, fromMe: true }, message };
      },
      // test helpers
      update(u) {
        this.ev.emit('connection.update', u);
      },
      close(statusCode, message = 'closed', data) {
        this.update({ connection: 'close', lastDisconnect: { error: Object.assign(new Error(message), { output: { statusCode }, data }), date: new Date() } });
      },
    };
    sockets.push(sock);
    return sock;
  };
  return { factory, sockets };
}
