#!/usr/bin/env bash
# Installs the build into a temporary prefix and packs it as a .deb, then checks that both
# hold the programs, the desktop entry, the icon and the manual pages.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected=(
  bin/zelmarind bin/zelmarind-cli bin/zelmarind-sim
  share/applications/zelmarind.desktop
  share/icons/hicolor/scalable/apps/zelmarind.svg
  share/man/man1/zelmarind.1 share/man/man1/zelmarind-cli.1 share/man/man1/zelmarind-sim.1
)

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in "${expected[@]}"; do
  [ -e "$work/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
[ -x "$work/prefix/bin/zelmarind-cli" ] || { echo "zelmarind-cli is not executable"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
listing=$(dpkg-deb -c "$deb")
for f in "${expected[@]}"; do
  grep -q "\./usr/$f\$" <<<"$listing" || { echo "missing in the package: /usr/$f"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || { echo "package does not depend on Qt Widgets"; exit 1; }
echo "install and package hold ${#expected[@]} expected files"
