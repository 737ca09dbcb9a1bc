#!/usr/bin/env bash
# Builds the Windows Installer package with wixl (Debian's wixl package).
#   packaging/windows/build-msi.sh BINDIR OUTFILE VERSION
# BINDIR holds parlevo-svc.exe, parlevo-tray.exe, parlevo-updater.exe,
# parlevo-installer-helper.exe, Parlevoxsender.dll, TDL/*.tdl, fonts/ and the WhatsApp runtime that
# stage-bridge.sh puts there (node.exe, LICENSE-node.txt, THIRD-PARTY-NOTICES.txt, wa-bridge/);
# VERSION is x.y.z. A package without node.exe or the bridge could never link WhatsApp: refused.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -ne 3 ]; then
  echo "usage: build-msi.sh BINDIR OUTFILE VERSION" >&2
  exit 2
fi
bindir="$(cd "$1" && pwd)"
out="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
version="$3"
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "build-msi.sh: VERSION must be x.y.z, got \"$version\"" >&2
  exit 2
fi
command -v wixl >/dev/null || { echo "build-msi.sh: wixl not found (apt-get install wixl)" >&2; exit 1; }
for f in parlevo-svc.exe parlevo-tray.exe parlevo-updater.exe parlevo-installer-helper.exe \
         Parlevoxsender.dll TDL/Parlevox.tdl \
         node.exe LICENSE-node.txt THIRD-PARTY-NOTICES.txt wa-bridge/src/bridge.mjs wa-bridge/LICENSE; do
  [ -f "$bindir/$f" ] || { echo "build-msi.sh: $bindir/$f is missing" >&2; exit 1; }
done
for f in NotoSans-Regular.ttf NotoSansDevanagari-Regular.ttf OFL.txt; do
  [ -f "$bindir/fonts/$f" ] || { echo "build-msi.sh: $bindir/fonts/$f is missing" >&2; exit 1; }
done
# wixl finds File sources relative to the folder it runs in. The connector's assembly version is
# the same number with a fourth part.
cd "$bindir"
# The bridge's files, one component each (wixl-heat names ids and GUIDs after the path, so they
# stay the same from one build to the next).
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
find wa-bridge -type f | LC_ALL=C sort |
  wixl-heat --directory-ref WABRIDGEDIR --component-group WaBridgeFiles --var var.BridgeDir -p wa-bridge/ --win64 \
  >"$tmp/bridge-files.wxs"
wixl -a x64 -D Version="$version" -D AssemblyVersion="$version.0" -D BridgeDir=wa-bridge -D Win64=yes -o "$out" \
  "$here/Parlevox.wxs" "$here/Bridge.wxs" "$tmp/bridge-files.wxs"
