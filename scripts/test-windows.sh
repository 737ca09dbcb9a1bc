#!/usr/bin/env bash
# Cross-builds the C++ tests of base, platform, kv, outbox, loopback, handshake, httpapi and
# whatsapp for Windows into build-windows/ and runs them under Wine. Needs the outside libraries
# for Windows in build-windows/deps (scripts/windows-deps.sh) and `wine` on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${PARLEVO_WIN_BUILD_DIR:-build-windows}"
DEPS="${PARLEVO_WIN_DEPS:-$PWD/$BUILD_DIR/deps}"
MODULES="base platform kv outbox loopback handshake httpapi whatsapp"
TARGETS=(base_test platform_test kv_test outbox_safety_test outbox_test loopback_test loopback_server_test
         loopback_send_test handshake_test httpapi_core_test httpapi_reply_test httpapi_test api_integration_test
         whatsapp_test whatsapp_bridge_test whatsapp_sim_test)

EXTRA=()
if command -v ccache >/dev/null 2>&1; then EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DPARLEVO_WIN_DEPS="$DEPS" -DPARLEVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${EXTRA[@]}" >/dev/null
fi
# Only the targets this checkout defines (a module's integration tests may be absent).
available=$(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\([a-z_]*_test\): phony$/\1/p')
build=()
for t in "${TARGETS[@]}"; do
  if grep -qx "$t" <<<"$available"; then build+=("$t"); fi
done
ninja -C "$BUILD_DIR" -j"${PARLEVO_JOBS:-2}" "${build[@]}"

# A Wine prefix of the build's own, made once; one wineserver for the whole run, so that every
# test program does not start and stop its own.
export WINEPREFIX="$PWD/$BUILD_DIR/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
fi
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

labels="^($(tr ' ' '|' <<<"$MODULES"))\$"
status=0
(cd "$BUILD_DIR" && ctest -L "$labels" --output-on-failure -j2 --timeout 600) || status=1
exit $status
