#!/usr/bin/env bash
# Forwarded sends per second, spoke -> hub, against the hub's own local enqueue rate in the same
# run, and the spoke's resident memory while it forwards. Hub and spoke are real parlevo-svc
# processes in two network namespaces joined by a veth pair (198.18.0.0/15); both are removed at
# the end. Needs root (ip netns). Build first: PARLEVO_BUILD_TYPE=Release scripts/build.sh.
#   bench/cluster/run.sh [clients=4] [requests=200] [size_bytes=204800]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${PARLEVO_BUILD_DIR:-build}"
CLIENTS="${1:-4}"; REQUESTS="${2:-200}"; SIZE="${3:-204800}"
SVC="$PWD/$BUILD/apps/parlevo-svc/parlevo-svc"
SEND="$PWD/$BUILD/apps/parlevo-send/parlevo-send"
LOAD="$PWD/$BUILD/bench/cluster/forward_load"

TAG="$$$(od -An -N2 -tx2 /dev/urandom | tr -d ' ')"
HUB_NS="pvx-bhub-$TAG"; SPOKE_NS="pvx-bspk-$TAG"
HUB_IF="pbh$TAG"; SPOKE_IF="pbs$TAG"
HUB_IP=198.19.0.1; SPOKE_IP=198.19.0.2
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$HUB_NS" 2>/dev/null || true
  ip netns del "$SPOKE_NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$HUB_NS"
ip netns add "$SPOKE_NS"
ip link add "${HUB_IF:0:15}" type veth peer name "${SPOKE_IF:0:15}"
ip link set "${HUB_IF:0:15}" netns "$HUB_NS"
ip link set "${SPOKE_IF:0:15}" netns "$SPOKE_NS"
ip -n "$HUB_NS" addr add "$HUB_IP/24" broadcast 198.19.0.255 dev "${HUB_IF:0:15}"
ip -n "$SPOKE_NS" addr add "$SPOKE_IP/24" broadcast 198.19.0.255 dev "${SPOKE_IF:0:15}"
for ns in "$HUB_NS" "$SPOKE_NS"; do ip -n "$ns" link set lo up; done
ip -n "$HUB_NS" link set "${HUB_IF:0:15}" up
ip -n "$SPOKE_NS" link set "${SPOKE_IF:0:15}" up

env_for() {  # role
  echo "ProgramData=$WORK/$1/programdata PARLEVO_REGISTRY_DIR=$WORK/$1/registry PARLEVO_WHATSAPP=simulator \
PARLEVO_SIM_PAIR_SECONDS=1 PARLEVO_DISCOVERY_BROADCAST=198.19.0.255 PARLEVO_INTERNET_PROBE=127.0.0.1:9"
}
mkdir -p "$WORK/hub/programdata/Parlevox" "$WORK/spoke/programdata/Parlevox"
printf '{\n  "mode": "hub"\n}' > "$WORK/hub/programdata/Parlevox/cluster.json"

start() {  # role ns
  env $(env_for "$1") ip netns exec "$2" "$SVC" > "$WORK/$1.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 200); do grep -q '"service ready"' "$WORK/$1.log" && return 0; sleep 0.1; done
  echo "$1 did not start"; cat "$WORK/$1.log"; exit 1
}
start hub "$HUB_NS"; HUB_PID="${PIDS[0]}"
start spoke "$SPOKE_NS"; SPOKE_PID="${PIDS[1]}"

CODE="$(env $(env_for hub) ip netns exec "$HUB_NS" "$SEND" call GET /api/cluster/config | sed -n 's/.*"pairing_code":"\([^"]*\)".*/\1/p')"
env $(env_for spoke) ip netns exec "$SPOKE_NS" "$SEND" call POST /api/cluster/mode \
  "{\"mode\":\"spoke\",\"hub_host\":\"$HUB_IP\",\"pairing_code\":\"$CODE\"}" > /dev/null

PDF="$WORK/invoice.pdf"
head -c "$SIZE" /dev/urandom > "$PDF"

# Hub's own queue first, then the spoke forwarding to it; each with fresh idempotency keys.
HUB_OUT="$(env $(env_for hub) ip netns exec "$HUB_NS" "$LOAD" --label "hub local enqueue" \
  --file "$PDF" --clients "$CLIENTS" --requests "$REQUESTS")"
echo "$HUB_OUT" | grep -v '^RATE'
SPOKE_OUT="$(env $(env_for spoke) ip netns exec "$SPOKE_NS" "$LOAD" --label "spoke forward" \
  --file "$PDF" --clients "$CLIENTS" --requests "$REQUESTS" --watch-pid "$SPOKE_PID")"
echo "$SPOKE_OUT" | grep -v '^RATE'
HUB_RATE="$(echo "$HUB_OUT" | awk '/^RATE/{print $NF}')"
SPOKE_RATE="$(echo "$SPOKE_OUT" | awk '/^RATE/{print $NF}')"
awk -v s="$SPOKE_RATE" -v h="$HUB_RATE" -v size="$SIZE" -v c="$CLIENTS" 'BEGIN {
  printf "forwarded/local = %.2f (goal >= 0.5); files in flight at most %d x %d bytes = %d KiB\n", s / h, c, size, c * size / 1024 }'
