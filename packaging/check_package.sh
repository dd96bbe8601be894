#!/usr/bin/env bash
# Checks a built package: lintian (no errors), the desktop entry and AppStream metainfo, then
# unpacks it into a temporary root and runs the unpacked programs: every --version, and a whole
# demo install with the unpacked tools (no display: through quillane-cli).
#   packaging/check_package.sh quillane_VERSION_amd64.deb VERSION
set -euo pipefail
DEB=$1
VERSION=$2
ROOTFS=$(mktemp -d "${TMPDIR:-/tmp}/quillane-package.XXXXXX")
trap 'rm -rf "$ROOTFS"' EXIT

echo "package: $(basename "$DEB"), $(du -h "$DEB" | cut -f1)"
dpkg-deb --field "$DEB" Depends | sed 's/^/package: depends: /'

# Warnings and notes are printed for the record; an error fails the check.
lintian --tag-display-limit 0 "$DEB" | tee "$ROOTFS.lintian" || true
if grep -q '^E:' "$ROOTFS.lintian"; then
  rm -f "$ROOTFS.lintian"
  echo "package: lintian reports errors" >&2
  exit 1
fi
rm -f "$ROOTFS.lintian"

dpkg-deb -x "$DEB" "$ROOTFS"
desktop-file-validate "$ROOTFS/usr/share/applications/quillane.desktop"
appstreamcli validate --no-net --explain "$ROOTFS"/usr/share/metainfo/*.metainfo.xml
for size in 16 32 48 64 128 256; do
  icon=$ROOTFS/usr/share/icons/hicolor/${size}x${size}/apps/quillane.png
  file "$icon" | grep -q "PNG image data, $size x $size" || { echo "package: $icon is not ${size}x$size" >&2; exit 1; }
done
for program in quillane quillane-cli quillane-publish quillane-service quillane-events quillane-demo-game; do
  [ -x "$ROOTFS/usr/bin/$program" ] || { echo "package: /usr/bin/$program missing" >&2; exit 1; }
  [ -f "$ROOTFS/usr/share/man/man1/$program.1.gz" ] || { echo "package: manual page of $program missing" >&2; exit 1; }
  [ "$program" = quillane ] && continue  # the window reads no command line
  got=$("$ROOTFS/usr/bin/$program" --version)
  [ "$got" = "$program $VERSION" ] || { echo "package: $program --version says '$got'" >&2; exit 1; }
done
echo "package: every tool answers --version with $VERSION"

# A whole demo install with the unpacked tools, without a display.
env -u DISPLAY -u WAYLAND_DISPLAY "$ROOTFS/usr/share/quillane/demo.sh" | tee "$ROOTFS/demo.log"
grep -q '^completed$' "$ROOTFS/demo.log" || { echo "package: the demo install did not complete" >&2; exit 1; }
echo "package: checked"
