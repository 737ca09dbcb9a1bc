#!/usr/bin/env bash
# Prints the prefix of the Windows build's outside libraries: PARLEVO_WIN_DEPS when set, else a
# cache outside the clone (root: /var/cache/parlevox, others: ~/.cache/parlevox), shared by every
# clone on the machine so that a fresh clone or CI run does not rebuild OpenSSL and the rest.
set -euo pipefail
if [ -n "${PARLEVO_WIN_DEPS:-}" ]; then echo "$PARLEVO_WIN_DEPS"; exit 0; fi
if [ "$(id -u)" -eq 0 ]; then base=/var/cache/parlevox; else base="${XDG_CACHE_HOME:-$HOME/.cache}/parlevox"; fi
echo "$base/windows-deps/prefix"
