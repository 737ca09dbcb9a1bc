#!/usr/bin/env bash
# The signed enqueue rate of the API load benchmark on Linux and, in the same run, the Windows
# build under Wine (a sanity figure: Wine is not Windows), and the size of each Windows program.
# Needs scripts/build.sh and scripts/build-windows.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/../.."
LINUX="${PARLEVO_BUILD_DIR:-build}"
WIN="${PARLEVO_WIN_BUILD_DIR:-build-windows}"
echo "== Linux: $LINUX/bench/api/api_load"
"$LINUX/bench/api/api_load"
echo "== Windows under Wine: $WIN/bench/api/api_load.exe"
prefix="$(mktemp -d)"
trap 'WINEPREFIX="$prefix/p" wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix/p" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wine "$WIN/bench/api/api_load.exe" | tr -d '\r'
echo "== Windows programs (statically linked, stripped)"
for exe in "$WIN"/package/*.exe "$WIN"/package/*.dll "$WIN"/package/*.msi; do
  [ -f "$exe" ] && awk -v n="$(basename "$exe")" -v s="$(stat -c %s "$exe")" 'BEGIN { if (s < 1048576) printf "%-32s %6.0f KB\n", n, s / 1024; else printf "%-32s %6.1f MB\n", n, s / 1048576 }'
done
