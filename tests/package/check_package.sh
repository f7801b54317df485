#!/usr/bin/env bash
# Makes the Debian package from the build, checks it as Debian's tools do,
# unpacks it into an empty root and runs the program from there alone:
# its version, and an offline render.
#   check_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli update-mime-database gio; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; fail "cpack failed"; }
version="$("$build/lumotrek" --version | cut -d' ' -f2)"
deb="$work/out/lumotrek_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no lumotrek_${version}_amd64.deb"; }
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"

# What it needs: the libraries dpkg-shlibdeps found and the outside programs.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for need in libgtk-3-0 libwebkit2gtk-4.1-0 libvips42 chromium-headless-shell ffmpeg libimage-exiftool-perl xdg-utils; do
  grep -q "\b$need\b" <<<"$depends" || fail "Depends lacks $need"
done

# Everything in place, and nothing outside /usr.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for f in /usr/bin/lumotrek /usr/share/lumotrek/resources/ui/index.html /usr/share/lumotrek/resources/i18n/de.json \
         /usr/share/lumotrek/resources/map/offline-style.json /usr/share/lumotrek/resources/map/world-50m.geojson \
         /usr/share/lumotrek/node_modules/mapbox-gl/dist/mapbox-gl.js /usr/share/applications/lumotrek.desktop \
         /usr/share/icons/hicolor/scalable/apps/lumotrek.svg /usr/share/metainfo/app.lumotrek.studio.metainfo.xml \
         /usr/share/mime/packages/lumotrek.xml /usr/share/man/man1/lumotrek.1.gz \
         /usr/share/bash-completion/completions/lumotrek /usr/share/doc/lumotrek/copyright \
         /usr/share/doc/lumotrek/changelog.gz; do
  grep -qx "$f" "$work/files" || fail "not in the package: $f"
done
if grep -v '^/usr/' "$work/files" | grep -v '^/$' | grep -q .; then
  fail "files outside /usr: $(grep -v '^/usr/' "$work/files" | grep -v '^/$' | head -3)"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"

desktop-file-validate "$root/usr/share/applications/lumotrek.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/app.lumotrek.studio.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/app.lumotrek.studio.metainfo.xml" ||
  fail "the metadata does not name version $version"

# The file types the launcher offers to open: with the package's definitions
# a FIT activity and a TCX file are known by their content (a FITS image
# keeps its own type though it ends in .fit too).
mime="$work/mime"
mkdir -p "$mime/mime/packages" "$work/files-to-open"
cp /usr/share/mime/packages/freedesktop.org.xml "$root/usr/share/mime/packages/lumotrek.xml" "$mime/mime/packages/"
XDG_DATA_DIRS="$mime" update-mime-database "$mime/mime"
printf '\016\020\154\010\000\000\000\000.FIT\000\000' >"$work/files-to-open/ride.fit"
printf 'SIMPLE  =                    T' >"$work/files-to-open/galaxy.fit"
cp "$source/tests/data/trackio/sample.tcx" "$source/resources/samples/mountain_loop.gpx" \
   "$source/tests/data/trackio/sample.kml" "$source/tests/data/trackio/sample.geojson" "$work/files-to-open/"
declare -A want=(
  [ride.fit]=application/vnd.ant.fit [galaxy.fit]=application/fits [sample.tcx]=application/vnd.garmin.tcx+xml
  [mountain_loop.gpx]=application/gpx+xml [sample.kml]=application/vnd.google-earth.kml+xml
  [sample.geojson]=application/geo+json)
types="$(grep '^MimeType=' "$root/usr/share/applications/lumotrek.desktop")"
for f in "${!want[@]}"; do
  got="$(XDG_DATA_HOME="$work/none" XDG_DATA_DIRS="$mime" gio info -a standard::content-type "$work/files-to-open/$f" |
         sed -n 's/^ *standard::content-type: //p')"
  [ "$got" = "${want[$f]}" ] || fail "$f is $got, not ${want[$f]}"
  if [ "$f" != galaxy.fit ]; then
    grep -q "[=;]${want[$f]};" <<<"$types" || fail "the desktop entry does not offer ${want[$f]}"
  fi
done

# The program from the unpacked root alone: no source tree, no build tree.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" LT_KEEP_PAGE="$work/page.html"
mkdir -p "$HOME"
out="$("$root/usr/bin/lumotrek" --version)"
[ "$out" = "lumotrek $version" ] || fail "--version said: $out"
"$root/usr/bin/lumotrek" render "$root/usr/share/lumotrek/resources/samples/mountain_loop.gpx" --style offline \
  --width 160 --height 90 --fps 5 --duration 1 --hold 0 -o "$work/out.mp4" >/dev/null 2>"$work/render.err" || {
  cat "$work/render.err"; tail -20 "$XDG_DATA_HOME"/*/logs/app.log 2>/dev/null; fail "the unpacked program failed to render"; }
[ -s "$work/out.mp4" ] || fail "no video"
grep -q "file://$root/usr/share/lumotrek/node_modules/mapbox-gl/dist/mapbox-gl.js" "$work/page.html" ||
  fail "the page does not load the packaged map library"
zcat "$root/usr/share/man/man1/lumotrek.1.gz" | grep -q '^\.SS render' || fail "the manual page lacks render"

# Debian's own checks: no errors; the warnings are listed.
lintian --no-tag-display-limit --display-info "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; fi
echo "package checked: $(grep -c '^W: ' "$work/lintian.txt" || true) lintian warnings"
