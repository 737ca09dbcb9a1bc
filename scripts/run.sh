#!/usr/bin/env bash
# Builds and runs the service in the foreground on a local data directory (./.run/), with the
# registry rendezvous beside it so no root rights are needed. Ctrl+C stops it.
# PARLEVO_WHATSAPP=simulator runs it against the simulated WhatsApp instead of the real bridge, in
# a folder of its own (./.run/sim), so that nothing it "sends" is ever taken for a real send; every
# outside address then points at a closed port of this machine, so nothing leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${PARLEVO_BUILD_DIR:-build}"
RUN_DIR="${PARLEVO_RUN_DIR:-$PWD/.run}"
echo "Parlevox: checking what the build needs (scripts/setup.sh)..."
scripts/setup.sh
echo "Parlevox: building parlevo-svc, parlevo-send and parlevo-tray in $BUILD_DIR (the first build takes"
echo "  10 to 20 minutes on a two-core PC, later ones seconds; ninja counts the steps as it goes)..."
scripts/build.sh parlevo-svc parlevo-send parlevo-tray
if [ "${PARLEVO_WHATSAPP:-}" = "simulator" ]; then
  RUN_DIR="$RUN_DIR/sim"
  WHICH="the simulated WhatsApp"
  # Nothing listens on port 9 of this machine: probes fail at once and no release is found.
  nowhere=127.0.0.1
  export PARLEVO_INTERNET_PROBE="${PARLEVO_INTERNET_PROBE:-$nowhere:9}"
  export PARLEVO_WEB_PROBES="${PARLEVO_WEB_PROBES:-http://$nowhere:9/}"
  export PARLEVO_RELEASE_URL="${PARLEVO_RELEASE_URL:-http://$nowhere:9}"
  export PARLEVO_ISSUE_URL="${PARLEVO_ISSUE_URL:-http://$nowhere:9}"
  export PARLEVO_WA_URL="${PARLEVO_WA_URL:-ws://$nowhere:9}"
  export PARLEVO_WA_VERSION_URL="${PARLEVO_WA_VERSION_URL:-http://$nowhere:9}"
  export PARLEVO_DISCOVERY_BROADCAST="${PARLEVO_DISCOVERY_BROADCAST:-$nowhere}"
  export PARLEVO_ROUTE_PROBE="${PARLEVO_ROUTE_PROBE:-$nowhere}"
else
  WHICH="the real WhatsApp"
fi
mkdir -p "$RUN_DIR/registry"
export ProgramData="${ProgramData:-$RUN_DIR}"
export PARLEVO_REGISTRY_DIR="${PARLEVO_REGISTRY_DIR:-$RUN_DIR/registry}"
# The build folder has no TDL folder beside the service; self-heal reads the source tree's.
export PARLEVO_TDL_DIR="${PARLEVO_TDL_DIR:-$PWD/addon/tdl}"
echo "Parlevox: $WHICH, data in $ProgramData/Parlevox; starting the service..."
# The dashboard beside the service: parlevo-tray serves it on 127.0.0.1:8376 (or a free port when
# that is taken) and relays the page's calls to the service.
svc_pid=$$  # exec below keeps this process ID for the service
(
  "$BUILD_DIR/apps/parlevo-tray/parlevo-tray" -dashboard >"$RUN_DIR/dashboard-url" 2>"$RUN_DIR/tray.log" &
  tray=$!
  # The dashboard ends with the service, however the service ends.
  while kill -0 "$svc_pid" 2>/dev/null && kill -0 "$tray" 2>/dev/null; do sleep 1; done
  kill "$tray" 2>/dev/null || true
) </dev/null >/dev/null 2>&1 &
# The hint to talk to the service comes once it answers (up to two minutes, while it runs).
send="$BUILD_DIR/apps/parlevo-send/parlevo-send"
(
  for _ in $(seq 240); do
    kill -0 "$svc_pid" 2>/dev/null || exit 0
    if "$send" call GET /api/health >/dev/null 2>&1; then
      echo "Parlevox: the service answers; dashboard at $(cat "$RUN_DIR/dashboard-url" 2>/dev/null || echo "(not started; see $RUN_DIR/tray.log)")"
      echo "Parlevox: in another terminal:"
      echo "  export PARLEVO_REGISTRY_DIR=$PARLEVO_REGISTRY_DIR"
      echo "  $send call GET /api/health"
      exit 0
    fi
    sleep 0.5
  done
) </dev/null &
exec "$BUILD_DIR/apps/parlevo-svc/parlevo-svc" "$@"
