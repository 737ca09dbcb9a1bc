#!/usr/bin/env bash
# Installs the built programs under /opt/parlevox (or $PREFIX), the service's systemd unit, and
# the tray's autostart entry for every user's desktop session; then starts the service.
# Usage: sudo packaging/linux/install.sh [build folder]   (DESTDIR stages into another root)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-${PARLEVO_BUILD_DIR:-$root/build}}"
prefix="${PREFIX:-/opt/parlevox}"
dest="${DESTDIR:-}"

for prog in parlevo-svc parlevo-tray parlevo-send; do
  [ -x "$build/apps/$prog/$prog" ] || { echo "install: $build/apps/$prog/$prog is missing; build it first" >&2; exit 1; }
done

install -d "$dest$prefix/bin/wa-bridge"
for prog in parlevo-svc parlevo-tray parlevo-send; do
  install -m 0755 "$build/apps/$prog/$prog" "$dest$prefix/bin/$prog"
done
# The service finds the WhatsApp bridge in the folder beside its program.
cp -r "$root/wa-bridge/src" "$root/wa-bridge/package.json" "$dest$prefix/bin/wa-bridge/"
if [ -d "$root/wa-bridge/node_modules" ]; then cp -r "$root/wa-bridge/node_modules" "$dest$prefix/bin/wa-bridge/"; fi

unit="$dest/etc/systemd/system/parlevox.service"
install -d "$(dirname "$unit")" "$dest/etc/xdg/autostart"
sed "s|/opt/parlevox|$prefix|g" "$here/parlevox.service" >"$unit"
chmod 0644 "$unit"
sed "s|/opt/parlevox|$prefix|g" "$here/parlevox-tray.desktop" >"$dest/etc/xdg/autostart/parlevox-tray.desktop"
chmod 0644 "$dest/etc/xdg/autostart/parlevox-tray.desktop"

if [ -z "$dest" ] && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable --now parlevox.service
  echo "install: parlevox.service enabled and started; the tray starts with each desktop session"
else
  echo "install: files staged in ${dest:-/}; enable the service with: systemctl enable --now parlevox.service"
fi
