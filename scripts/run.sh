#!/usr/bin/env bash
# Builds and runs the service in the foreground on a local data directory (./.run/), with the
# registry rendezvous in ./.run/registry so no root rights are needed. Ctrl+C stops it.
# PARLEVO_WHATSAPP=simulator runs it against the simulated WhatsApp instead of the real bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh parlevo-svc parlevo-send >/dev/null
BUILD_DIR="${PARLEVO_BUILD_DIR:-build}"
RUN_DIR="${PARLEVO_RUN_DIR:-$PWD/.run}"
mkdir -p "$RUN_DIR/registry"
export ProgramData="${ProgramData:-$RUN_DIR}"
export PARLEVO_REGISTRY_DIR="${PARLEVO_REGISTRY_DIR:-$RUN_DIR/registry}"
echo "Parlevox: data in $ProgramData/Parlevox; in another terminal:"
echo "  PARLEVO_REGISTRY_DIR=$PARLEVO_REGISTRY_DIR $BUILD_DIR/apps/parlevo-send/parlevo-send call GET /api/health"
exec "$BUILD_DIR/apps/parlevo-svc/parlevo-svc" "$@"
