#!/usr/bin/env bash
# Builds and runs every test: the C++ suites (ctest), the same C++ suites cross-built for Windows
# and run under Wine, the bridge's and the end-to-end Node suites (which include the Windows
# programs under Wine, the connector under Mono and the installer package).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --windows
scripts/build.sh
status=0
windows=0
if command -v wine >/dev/null 2>&1 && command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  windows=1
  scripts/build-windows.sh || status=1
fi
(cd "${PARLEVO_BUILD_DIR:-build}" && ctest --output-on-failure -j2 --timeout 600) || status=1
if [ "$windows" = 1 ]; then scripts/test-windows.sh || status=1; fi
# The bridge's tests on the Node it runs on (Node 22 takes test files, not a folder).
(cd wa-bridge && "$(../scripts/bridge-node.sh)" --test --test-concurrency=1 'test/*.test.mjs') || status=1
(cd e2e && node --test --test-concurrency=1 test/) || status=1
exit $status
