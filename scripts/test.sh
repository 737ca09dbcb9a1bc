#!/usr/bin/env bash
# Builds and runs every test: the C++ suites (ctest), the Release configuration (built, not run),
# the same C++ suites cross-built for Windows and run under Wine, the bridge's and the end-to-end Node suites (which include the Windows
# programs under Wine, the connector under Mono and the installer package). Ends with how long
# each stage took and whether it passed.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
stages=()
# stage NAME COMMAND...: runs the command, notes its time and result; a failure fails the run.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  local took=$((SECONDS - start))
  stages+=("$(printf '%-28s %4dm%02ds  %s' "$name" $((took / 60)) $((took % 60)) "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")")")
  [ $rc -eq 0 ] || status=1
  return 0
}
report() {
  echo "== Stage times"
  printf '%s\n' "${stages[@]}"
}
trap report EXIT

stage "setup" scripts/setup.sh --windows
[ $status -eq 0 ] || exit 1
stage "build (Linux)" scripts/build.sh
[ $status -eq 0 ] || exit 1
# The Release configuration (-O3) warns where the default one does not, and -Werror makes that a
# failure: build it too, in a folder of its own, without running its tests a second time. With
# ccache the objects of an unchanged file come from the cache, so this costs little after the
# first run on a machine.
stage "build (Linux Release)" env PARLEVO_BUILD_DIR="${PARLEVO_RELEASE_BUILD_DIR:-build-release}" \
  PARLEVO_BUILD_TYPE=Release scripts/build.sh
windows=0
if command -v wine >/dev/null 2>&1 && command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  windows=1
  stage "build (Windows)" scripts/build-windows.sh
fi
stage "C++ tests (Linux)" bash -c 'cd "${PARLEVO_BUILD_DIR:-build}" && ctest --output-on-failure -j2 --timeout 600'
if [ "$windows" = 1 ]; then stage "C++ tests (Wine)" scripts/test-windows.sh; fi
# The bridge's tests on the Node it runs on (Node 22 takes test files, not a folder).
stage "node tests (wa-bridge)" bash -c 'cd wa-bridge && "$(../scripts/bridge-node.sh)" --test --test-concurrency=1 "test/"*.test.mjs'
stage "node tests (e2e)" bash -c 'cd e2e && node --test --test-concurrency=1 test/'
exit $status
