#!/usr/bin/env bash
# Installs what building, running and testing need: Debian packages and the Node packages of the
# bridge (and of the browser tests once they exist). Idempotent and quiet when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libsqlite3-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libre2-dev libqrencode-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 make g++ sqlite3 procps curl
  jq openssl
  chromium fonts-noto-color-emoji
  libpugixml-dev libhpdf-dev libharfbuzz-dev libharfbuzz-bin fonts-noto-core poppler-utils zbar-tools
  iproute2
  # The Tally connector (C#, Mono) and the Windows Installer package (wixl, msiinfo, Wine).
  mono-mcs mono-devel wixl msitools wine64
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# Windows cross-build (`scripts/setup.sh --windows` or PARLEVO_WINDOWS=1): the MinGW-w64 compilers,
# Wine to run the tests, and Debian's source packages from which scripts/windows-deps.sh builds the
# third-party libraries. The deb-src list mirrors the binary one so the sources match what Linux uses.
WINDOWS="${PARLEVO_WINDOWS:-0}"
for arg in "$@"; do [ "$arg" = "--windows" ] && WINDOWS=1; done
if [ "$WINDOWS" = "1" ]; then
  # tcl, unicode-data and python3-six generate sources that Debian's source packages leave out.
  WIN_PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine dpkg-dev tcl unicode-data python3-six)
  win_missing=()
  for p in "${WIN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || win_missing+=("$p")
  done
  src_list=/etc/apt/sources.list.d/parlevo-deb-src.sources
  src_new=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    src_new="$(sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources)"
  elif [ -f /etc/apt/sources.list ]; then
    src_new="$(sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list)"
    src_list=/etc/apt/sources.list.d/parlevo-deb-src.list
  fi
  src_changed=0
  if [ -n "$src_new" ] && { [ ! -f "$src_list" ] || [ "$(cat "$src_list")" != "$src_new" ]; }; then
    printf '%s\n' "$src_new" | $SUDO tee "$src_list" >/dev/null
    src_changed=1
  fi
  if [ ${#win_missing[@]} -gt 0 ] || [ "$src_changed" = "1" ]; then
    if [ "$src_changed" = "1" ]; then echo "setup: windows: wrote $src_list"; fi
    if [ ${#win_missing[@]} -gt 0 ]; then echo "setup: windows: installing ${win_missing[*]}"; fi
    $SUDO apt-get update -q >/dev/null
  fi
  if [ ${#win_missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${win_missing[@]}"
  fi
fi

# Node packages: npm ci only when the lock changed since the last install. None of them is
# native, so nothing is compiled.
NPM_FLAGS=(--no-audit --no-fund --loglevel=error)
for dir in wa-bridge e2e; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.parlevo-lock"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      echo "setup: npm ci in $dir"
      (cd "$dir" && npm ci "${NPM_FLAGS[@]}")
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done

# The bridge needs Node 22 (node:sqlite); when the system's node is older, the pinned runtime is
# fetched from the npm registry into a cache outside the clone, where the build finds it.
scripts/bridge-node.sh >/dev/null
if [ "$WINDOWS" = "1" ]; then scripts/fetch-node.sh win >/dev/null; fi
