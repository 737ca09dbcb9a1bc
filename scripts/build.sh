#!/usr/bin/env bash
# Configures and builds everything into build/ (or $PARLEVO_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${PARLEVO_BUILD_DIR:-build}"
BUILD_TYPE="${PARLEVO_BUILD_TYPE:-RelWithDebInfo}"
EXTRA=()
if [ "${PARLEVO_SANITIZE:-0}" = "1" ]; then EXTRA+=(-DPARLEVO_SANITIZE=ON); fi
# Several checkouts on one machine share compiled objects when ccache is there; it is optional.
# Paths below the clone are hashed relative to it, so every clone on the machine hits the same objects.
export CCACHE_BASEDIR="$PWD"
if command -v ccache >/dev/null 2>&1; then EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${EXTRA[@]}" >/dev/null
fi
ninja -C "$BUILD_DIR" "$@"
