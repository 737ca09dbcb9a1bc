#!/usr/bin/env bash
# How long a call into the Tally-side connector keeps Tally's window frozen: the connector's test
# host times each call against a real parlevo-svc (simulated WhatsApp), then again with the
# service stopped. Build first: scripts/build.sh parlevo-svc; needs mono-mcs and mono-devel.
#   bench/connector/run.sh [calls=50]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${PARLEVO_BUILD_DIR:-build}"
N="${1:-50}"
WORK="$(mktemp -d)"
SVC_PID=""
cleanup() {
  if [ -n "$SVC_PID" ]; then kill -INT "$SVC_PID" 2>/dev/null || true; wait "$SVC_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
addon/connector/build.sh "$WORK/host" --test-host
export ProgramData="$WORK/programdata" PARLEVO_REGISTRY_DIR="$WORK/registry" PARLEVO_WHATSAPP=simulator \
  PARLEVO_SIM_PAIR_SECONDS=1 PARLEVO_INTERNET_PROBE=127.0.0.1:9 PUBLIC="$WORK/Public"
printf '%%PDF-1.4\n%% stand-in\n' > "$WORK/invoice.pdf"
"$BUILD/apps/parlevo-svc/parlevo-svc" > "$WORK/svc.log" 2>&1 &
SVC_PID=$!
for _ in $(seq 100); do grep -q '"service ready"' "$WORK/svc.log" && break; sleep 0.1; done
echo "service running, $N calls each:"
mono "$WORK/host/ParlevoxsenderTest.exe" bench "$N" "$WORK/invoice.pdf"
kill -INT "$SVC_PID"; wait "$SVC_PID" || true; SVC_PID=""
echo "service stopped (nothing listens on its port), $N calls each:"
mono "$WORK/host/ParlevoxsenderTest.exe" bench "$N" "$WORK/invoice.pdf"
