#!/usr/bin/env bash
# Cross-builds the Windows programs and tests with MinGW-w64 into build-windows/ (or
# $PARLEVO_WIN_BUILD_DIR): the outside libraries first (built once from Debian's source packages),
# then ours, statically linked. With no arguments it also stages the installed layout in
# build-windows/package/ (the four programs, Parlevoxsender.dll, TDL/, fonts/, node.exe and wa-bridge/)
# and builds
# build-windows/package/Parlevox.msi with wixl. Arguments name ninja targets instead.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${PARLEVO_WIN_BUILD_DIR:-build-windows}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
DEPS="$(scripts/windows-deps-dir.sh)"
scripts/windows-deps.sh "$DEPS"
EXTRA=()
# Paths below the clone are hashed relative to it, so every clone on the machine hits the same objects.
export CCACHE_BASEDIR="$PWD"
if command -v ccache >/dev/null 2>&1; then EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$OUT/build.ninja" ]; then
  cmake -S . -B "$OUT" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DPARLEVO_WIN_DEPS="$DEPS" -DCMAKE_BUILD_TYPE=Release "${EXTRA[@]}" >/dev/null
fi
if [ $# -gt 0 ]; then
  exec ninja -C "$OUT" -j"${PARLEVO_JOBS:-2}" "$@"
fi
PROGRAMS=(parlevo-svc parlevo-send parlevo-tray parlevo-updater parlevo-installer-helper)
ninja -C "$OUT" -j"${PARLEVO_JOBS:-2}" "${PROGRAMS[@]}" api_load

version="$(sed -n 's/^set(PARLEVO_VERSION "\([0-9.]*\)".*/\1/p' CMakeLists.txt)"
pkg="$OUT/package"
mkdir -p "$pkg/TDL"
for p in "${PROGRAMS[@]}"; do cp -f "$OUT/apps/$p/$p.exe" "$pkg/"; done
cp -f addon/tdl/*.tdl "$pkg/TDL/"
# The WhatsApp runtime: the pinned node.exe and the bridge with its production packages.
packaging/windows/stage-bridge.sh "$pkg"
# The statement's fonts (Debian's fonts-noto-core), found beside the service at run time, with
# their licence: the copyright lines and the OFL text from the package's copyright file.
noto=/usr/share/fonts/truetype/noto
mkdir -p "$pkg/fonts"
# Noto Sans, and one family for each Indian script the statement shapes.
for f in NotoSans-Regular NotoSans-Bold NotoSans-Italic; do cp -f "$noto/$f.ttf" "$pkg/fonts/"; done
for script in Devanagari Bengali Gurmukhi Gujarati Oriya Tamil Telugu Kannada Malayalam; do
  cp -f "$noto/NotoSans$script-Regular.ttf" "$noto/NotoSans$script-Bold.ttf" "$pkg/fonts/"
done
{
  echo "Noto Sans, and Noto Sans Devanagari, Bengali, Gurmukhi, Gujarati, Oriya, Tamil, Telugu, Kannada and Malayalam"
  echo "Copyright 2010, 2012-2020 Google Inc.; 2015-2020 Google LLC."
  echo "This Font Software is licensed under the SIL Open Font License, Version 1.1."
  echo
  awk 'on && /^$/ {exit} on; prev == "" && $0 == "License: OFL-1.1" {on=1} {prev=$0}' \
    /usr/share/doc/fonts-noto-core/copyright | sed -e 's/^ //' -e 's/^\.$//'
} >"$pkg/fonts/OFL.txt"
if command -v mcs >/dev/null 2>&1; then
  addon/connector/build.sh "$pkg" --version "$version"
  if command -v wixl >/dev/null 2>&1; then
    packaging/windows/build-msi.sh "$pkg" "$pkg/Parlevox.msi" "$version"
  fi
fi
echo "build-windows: programs and package in $pkg"
