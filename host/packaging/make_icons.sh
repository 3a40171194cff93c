#!/bin/sh
# Makes every icon the packages and the bundles need from one SVG:
#   OUT/hicolor/NxN/apps/ID.png   the Linux icon theme sizes, and
#                                 OUT/hicolor/scalable/apps/ID.svg
#   OUT/32x32.png OUT/128x128.png OUT/128x128@2x.png OUT/icon.icns OUT/icon.ico
# Usage: make_icons.sh SOURCE.svg OUT ID
set -eu
src=$1 out=$2 id=$3

render() {  # size file
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png --output "$2" "$src"
}

for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "$out/hicolor/${size}x${size}/apps"
  render "$size" "$out/hicolor/${size}x${size}/apps/$id.png"
done
mkdir -p "$out/hicolor/scalable/apps"
cp "$src" "$out/hicolor/scalable/apps/$id.svg"

cp "$out/hicolor/32x32/apps/$id.png" "$out/32x32.png"
cp "$out/hicolor/128x128/apps/$id.png" "$out/128x128.png"
cp "$out/hicolor/256x256/apps/$id.png" "$out/128x128@2x.png"

# macOS: the sizes an .icns holds that png2icns takes as they are.
png2icns "$out/icon.icns" \
  "$out/hicolor/16x16/apps/$id.png" "$out/hicolor/32x32/apps/$id.png" \
  "$out/hicolor/48x48/apps/$id.png" "$out/hicolor/128x128/apps/$id.png" \
  "$out/hicolor/256x256/apps/$id.png" "$out/hicolor/512x512/apps/$id.png" >/dev/null

# Windows: one .ico with the sizes the shell picks from.
convert "$out/hicolor/16x16/apps/$id.png" "$out/hicolor/24x24/apps/$id.png" \
  "$out/hicolor/32x32/apps/$id.png" "$out/hicolor/48x48/apps/$id.png" \
  "$out/hicolor/64x64/apps/$id.png" "$out/hicolor/256x256/apps/$id.png" "$out/icon.ico"
