#!/usr/bin/env bash
# Installs the build into a temporary prefix and packs it as a .deb, then checks that both
# hold the programs, the desktop entry, the icon, the manual pages, the copyright and the
# changelog, and that lintian finds no error or warning in the package.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected=(
  bin/zelmarind bin/zelmarind-cli bin/zelmarind-sim
  share/applications/zelmarind.desktop
  share/icons/hicolor/scalable/apps/zelmarind.svg
  share/man/man1/zelmarind.1.gz share/man/man1/zelmarind-cli.1.gz
  share/man/man1/zelmarind-sim.1.gz
  share/doc/zelmarind/copyright share/doc/zelmarind/changelog.gz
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
if ! command -v lintian >/dev/null; then
  echo "SKIPPED: lintian is not installed (tools/deps.sh lists it)" >&2
  exit 77
fi
# Errors and warnings fail; informational tags do not. Running as root is only noted.
report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v "running with root privileges" || true)
if grep -qE '^[EW]: ' <<<"$report"; then
  echo "lintian finds fault with the package:"
  grep -E '^[EW]: ' <<<"$report"
  exit 1
fi
echo "install and package hold ${#expected[@]} expected files; lintian: no errors or warnings"
