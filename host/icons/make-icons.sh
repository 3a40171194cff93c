#!/usr/bin/env bash
# Renders the bundle icons from app-icon.svg (ImageMagick, and png2icns from
# icnsutils for the macOS icon). Run it after changing the drawing; the
# results are committed.
set -euo pipefail
cd "$(dirname "$0")"
render() { convert -background none -density 1200 app-icon.svg -resize "$1x$1" "PNG32:$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 32 48 128 256 512; do render "$size" "$tmp/$size.png"; done
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/256.png" icon.ico
png2icns icon.icns "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" >/dev/null
