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
exec "$BUILD_DIR/apps/parlevo-svc/parlevo-svc" "$@"
