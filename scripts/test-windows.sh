#!/usr/bin/env bash
# Builds the C++ tests of base, platform, kv, outbox, loopback, handshake, httpapi, whatsapp and updater for
# Windows in build-windows/ (or $PARLEVO_WIN_BUILD_DIR) and runs them under Wine through ctest.
# Runs after scripts/build-windows.sh, which makes the outside libraries (scripts/windows-deps-dir.sh) and
# configures the folder; configures it the same way when that has not happened. Needs `wine`.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${PARLEVO_WIN_BUILD_DIR:-build-windows}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
DEPS="$(scripts/windows-deps-dir.sh)"
MODULES="base platform kv outbox loopback handshake httpapi whatsapp updater"
TARGETS=(base_test platform_test kv_test outbox_safety_test outbox_test loopback_test loopback_server_test
         loopback_send_test handshake_test httpapi_core_test httpapi_test api_integration_test
         whatsapp_test whatsapp_bridge_test whatsapp_sim_test updater_test)

# Paths below the clone are hashed relative to it, so every clone on the machine hits the same objects.
export CCACHE_BASEDIR="$PWD"
if [ ! -f "$OUT/build.ninja" ]; then
  EXTRA=()
  if command -v ccache >/dev/null 2>&1; then EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$OUT" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DPARLEVO_WIN_DEPS="$DEPS" -DCMAKE_BUILD_TYPE=Release "${EXTRA[@]}" >/dev/null
fi
ninja -C "$OUT" -j"${PARLEVO_JOBS:-2}" "${TARGETS[@]}"

# A Wine prefix of the build's own, made once; one wineserver for the whole run, so that every
# test program does not start and stop its own.
export WINEPREFIX="$OUT/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w  # the boot's own server ends, writing the new registry out
fi
# Exits 2 when a server from an earlier run still serves the prefix: that one is used as it is.
wineserver -p || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Node 22, the bridge's runtime, starts under Wine only when the prefix reports Windows 10.
wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1 || true
# The bridge's C++ tests run the real bridge protocol on the Node the package ships, when
# scripts/build-windows.sh has staged it; without it they skip and say so.
if [ -z "${PARLEVO_NODE:-}" ] && [ -f "$OUT/package/node.exe" ]; then
  PARLEVO_NODE="$(winepath -w "$OUT/package/node.exe" 2>/dev/null)" && export PARLEVO_NODE
fi
# The prefix's own programs (services, devices) start with the first Windows program and live on;
# started here, they hold no pipe of ctest's open, which would keep it waiting for the output's end.
wine "$OUT/src/base/base_test.exe" --gtest_list_tests >/dev/null 2>&1 </dev/null || true

labels="^($(tr ' ' '|' <<<"$MODULES"))\$"
log="$OUT/test-windows.log"
start=$SECONDS
set +e
(cd "$OUT" && ctest -L "$labels" --output-on-failure -j2 --timeout 600) 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
count() { grep -cE "^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*$1" "$log" || true; }
passed=$(count ' Passed +[0-9.]+ sec$')
skipped=$(count '\*\*\*Skipped')
failed=$(count '\*\*\*(Failed|Timeout|Exception|Not Run)')
[ "$failed" -eq 0 ] || status=1
echo "Windows tests under Wine: $passed passed, $failed failed, $skipped skipped in $((SECONDS - start)) s"
# Each skipped test with the reason it gave (GoogleTest writes it under a "Skipped" line; ctest
# keeps the output only in LastTest.log).
if [ "$skipped" -gt 0 ] && [ -f "$OUT/Testing/Temporary/LastTest.log" ]; then
  echo "Skipped under Wine:"
  tr -d '\r' <"$OUT/Testing/Temporary/LastTest.log" | awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); grab = 0; next }
    /: Skipped$/ { grab = 1; reason = ""; next }
    grab && /^\[  SKIPPED \]/ { printf "  %s: %s\n", name, (reason == "" ? "(no reason given)" : reason); grab = 0; next }
    grab && NF { reason = reason (reason == "" ? "" : " ") $0 }'
fi

# The session client's cases cancel waits from other threads; a lost wake-up there showed as one
# run in ten that never ended. Fifty rounds in one process, bounded, so a hang fails the run.
stress_start=$SECONDS
stress_rounds=${PARLEVO_STRESS_ROUNDS:-50}
if timeout 900 wine "$OUT/src/whatsapp/whatsapp_test.exe" --gtest_filter='DeviceClientTest.*' \
     --gtest_repeat="$stress_rounds" </dev/null >"$OUT/stress.log" 2>&1; then
  echo "Session client stress under Wine: $stress_rounds rounds passed in $((SECONDS - stress_start)) s"
else
  rc=$?
  tail -n 40 "$OUT/stress.log"
  if [ "$rc" -eq 124 ]; then echo "Session client stress under Wine: HUNG (no end within 900 s)"
  else echo "Session client stress under Wine: FAILED (exit $rc)"; fi
  status=1
fi
exit $status
