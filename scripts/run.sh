#!/usr/bin/env bash
# Builds and runs the service in the foreground on a local data directory (./.run/), with the
# registry rendezvous beside it so no root rights are needed. Ctrl+C stops it.
# PARLEVO_WHATSAPP=simulator runs it against the simulated WhatsApp instead of the real bridge, in
# a folder of its own (./.run/sim), so that nothing it "sends" is ever taken for a real send.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${PARLEVO_BUILD_DIR:-build}"
RUN_DIR="${PARLEVO_RUN_DIR:-$PWD/.run}"
echo "Parlevox: checking what the build needs (scripts/setup.sh)..."
scripts/setup.sh
echo "Parlevox: building parlevo-svc and parlevo-send in $BUILD_DIR (the first build takes a few minutes)..."
scripts/build.sh parlevo-svc parlevo-send
if [ "${PARLEVO_WHATSAPP:-}" = "simulator" ]; then
  RUN_DIR="$RUN_DIR/sim"
  WHICH="the simulated WhatsApp"
else
  WHICH="the real WhatsApp"
fi
mkdir -p "$RUN_DIR/registry"
export ProgramData="${ProgramData:-$RUN_DIR}"
export PARLEVO_REGISTRY_DIR="${PARLEVO_REGISTRY_DIR:-$RUN_DIR/registry}"
echo "Parlevox: $WHICH, data in $ProgramData/Parlevox; in another terminal:"
echo "  PARLEVO_REGISTRY_DIR=$PARLEVO_REGISTRY_DIR $BUILD_DIR/apps/parlevo-send/parlevo-send call GET /api/health"
# The dashboard beside the service: parlevo-tray serves it on 127.0.0.1:8376 (or a free port when
# that is taken) and relays the page's calls to the service.
scripts/build.sh parlevo-tray >/dev/null
svc_pid=$$  # exec below keeps this process ID for the service
(
  "$BUILD_DIR/apps/parlevo-tray/parlevo-tray" -dashboard >"$RUN_DIR/dashboard-url" 2>"$RUN_DIR/tray.log" &
  tray=$!
  # The dashboard ends with the service, however the service ends.
  while kill -0 "$svc_pid" 2>/dev/null && kill -0 "$tray" 2>/dev/null; do sleep 1; done
  kill "$tray" 2>/dev/null || true
) </dev/null >/dev/null 2>&1 &
for _ in $(seq 100); do [ -s "$RUN_DIR/dashboard-url" ] && break; sleep 0.1; done
echo "Parlevox: dashboard at $(cat "$RUN_DIR/dashboard-url" 2>/dev/null || echo "(not started; see $RUN_DIR/tray.log)")"
exec "$BUILD_DIR/apps/parlevo-svc/parlevo-svc" "$@"
