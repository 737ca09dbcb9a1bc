// Two network namespaces joined by a veth pair, with addresses from the benchmarking range
// 198.18.0.0/15, so that hub and spoke talk over a private LAN that no real network sees.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';

function ip(args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

// Whether this process may make namespaces; the reason when not.
export function netnsSupport() {
  const name = `pvx-probe-${process.pid}-${randomBytes(3).toString('hex')}`;
  const r = spawnSync('ip', ['netns', 'add', name], { encoding: 'utf8' });
  if (r.status !== 0) return { ok: false, reason: `ip netns is not permitted here (${(r.stderr || String(r.error)).trim()})` };
  spawnSync('ip', ['netns', 'del', name]);
  return { ok: true };
}

// A hub namespace and a spoke namespace on one /24. cleanup() removes both (and the veth pair).
export function makeLan() {
  const tag = randomBytes(3).toString('hex');
  const octet = randomBytes(1)[0];
  const lan = {
    hubNs: `pvx-hub-${process.pid}-${tag}`,
    spokeNs: `pvx-spoke-${process.pid}-${tag}`,
    hubIf: `pvh${tag}`,
    spokeIf: `pvs${tag}`,
    prefix: `198.18.${octet}`,
  };
  lan.hubIP = `${lan.prefix}.1`;
  lan.spokeIP = `${lan.prefix}.2`;
  lan.broadcast = `${lan.prefix}.255`;
  let cleaned = false;
  lan.cleanup = () => {
    if (cleaned) return;
    cleaned = true;
    for (const ns of [lan.hubNs, lan.spokeNs]) spawnSync('ip', ['netns', 'del', ns]);
  };
  process.once('exit', lan.cleanup);
  try {
    ip(['netns', 'add', lan.hubNs]);
    ip(['netns', 'add', lan.spokeNs]);
    ip(['link', 'add', lan.hubIf, 'type', 'veth', 'peer', 'name', lan.spokeIf]);
    ip(['link', 'set', lan.hubIf, 'netns', lan.hubNs]);
    ip(['link', 'set', lan.spokeIf, 'netns', lan.spokeNs]);
    for (const [ns, dev, addr] of [[lan.hubNs, lan.hubIf, lan.hubIP], [lan.spokeNs, lan.spokeIf, lan.spokeIP]]) {
      ip(['-n', ns, 'link', 'set', 'lo', 'up']);
      ip(['-n', ns, 'addr', 'add', `${addr}/24`, 'broadcast', lan.broadcast, 'dev', dev]);
      ip(['-n', ns, 'link', 'set', dev, 'up']);
    }
  } catch (e) {
    lan.cleanup();
    throw e;
  }
  // Moves the hub to another address of the same LAN (as a DHCP lease change would).
  lan.moveHub = (addr) => {
    ip(['-n', lan.hubNs, 'addr', 'flush', 'dev', lan.hubIf]);
    ip(['-n', lan.hubNs, 'addr', 'add', `${addr}/24`, 'broadcast', lan.broadcast, 'dev', lan.hubIf]);
    lan.hubIP = addr;
  };
  // A hub that is powered off: nothing answers at its address any more (the spoke's connections
  // hang, as they do against a switched-off PC), until called again with false.
  lan.dropHub = (drop) => {
    ip(['-n', lan.hubNs, 'addr', drop ? 'del' : 'add', `${lan.hubIP}/24`, 'broadcast', lan.broadcast, 'dev', lan.hubIf]);
  };
  lan.addSpokeAddress = (addr) => ip(['-n', lan.spokeNs, 'addr', 'add', `${addr}/24`, 'dev', lan.spokeIf]);
  return lan;
}

// The command line that runs argv inside the namespace.
export function inNs(ns, argv) {
  return ['ip', ['netns', 'exec', ns, ...argv]];
}
