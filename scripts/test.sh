#!/usr/bin/env bash
# Builds and runs every test: the C++ suites (ctest), the bridge's and the end-to-end Node suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
status=0
(cd "${PARLEVO_BUILD_DIR:-build}" && ctest --output-on-failure -j2 --timeout 600) || status=1
for dir in wa-bridge e2e; do
  if [ -d "$dir/test" ] && [ -f "$dir/package.json" ]; then
    (cd "$dir" && node --test --test-concurrency=1 test/) || status=1
  fi
done
exit $status
