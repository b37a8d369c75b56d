#!/bin/sh
# Renders the committed PNG sizes of the icon from its SVG; run after
# changing the SVG (needs rsvg-convert, from librsvg2-bin).
set -eu
cd "$(dirname "$0")/../packaging/icons/hicolor"
for size in 48 64 128 256; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" scalable/apps/org.tolmeran.Tolmeran.svg \
    -o "${size}x${size}/apps/org.tolmeran.Tolmeran.png"
done
