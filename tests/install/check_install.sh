#!/usr/bin/env bash
# Installs the build into a fresh prefix and renders a short offline video
# with the installed program alone: it must find its resources and the map
# library in the prefix, not in the source tree.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
module="$(cd "$prefix" && ls -d lib*/lumotrek/lumotrek-imaging.so 2>/dev/null | head -n 1)"
[ -n "$module" ] || { echo "not installed: the image module lib/lumotrek/lumotrek-imaging.so"; exit 1; }
for f in bin/lumotrek bin/lumotrek-window "$module" share/lumotrek/resources/i18n/de.json share/lumotrek/resources/map/offline-style.json \
         share/lumotrek/node_modules/mapbox-gl/dist/mapbox-gl.js share/lumotrek/node_modules/mapbox-gl/dist/mapbox-gl.css \
         share/lumotrek/node_modules/@photostructure/tz-lookup/tz.js; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" LT_KEEP_PAGE="$work/page.html"
mkdir -p "$HOME"
# The loader's log (one file per process) tells which image module was opened.
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" \
"$prefix/bin/lumotrek" render "$source/resources/samples/mountain_loop.gpx" --style offline \
  --width 160 --height 90 --fps 5 --duration 1 --hold 0 -o "$work/out.mp4" >/dev/null 2>&1 || {
  echo "installed program failed to render"; cat "$XDG_DATA_HOME"/*/logs/app.log 2>/dev/null | tail -20; exit 1; }
[ -s "$work/out.mp4" ] || { echo "no video"; exit 1; }
grep -q "file://$prefix/share/lumotrek/node_modules/mapbox-gl/dist/mapbox-gl.js" "$work/page.html" || {
  echo "the page does not load the installed map library"; grep -o 'src="[^"]*"' "$work/page.html"; exit 1; }
grep -qs "file=$prefix/$module " "$work"/ld.* || {
  echo "the installed program did not open its own image module"; grep -hs "lumotrek-imaging" "$work"/ld.* | head; exit 1; }
echo "installed program runs from $prefix"
