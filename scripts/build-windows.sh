#!/usr/bin/env bash
# Cross-builds the Windows programs and tests with MinGW-w64 into build-windows/ (or
# $PARLEVO_WIN_BUILD_DIR): the outside libraries first (built once from Debian's source packages),
# then ours, statically linked, then Parlevox.msi when wixl is there. Arguments go to ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${PARLEVO_WIN_BUILD_DIR:-build-windows}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
scripts/windows-deps.sh "$OUT/deps"
EXTRA=()
if command -v ccache >/dev/null 2>&1; then EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$OUT/build.ninja" ]; then
  cmake -S . -B "$OUT" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DPARLEVO_WIN_DEPS="$OUT/deps" -DCMAKE_BUILD_TYPE=Release "${EXTRA[@]}" >/dev/null
fi
ninja -C "$OUT" "$@"
