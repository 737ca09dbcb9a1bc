// JSON-lines logging on stderr (fd 2); the service forwards these lines into its own log.
import pino from 'pino';

export function makeLogger(level = process.env.PARLEVO_BRIDGE_LOG_LEVEL || 'warn') {
  return pino({ level, base: undefined }, pino.destination({ fd: 2, sync: true }));
}
