#!/usr/bin/env bash
# Renders the product's PNG images from assets/mark.svg into assets/icons/:
#   program-<N>.png   the program icon (N = 256 128 64 32 24 16): the mark in
#                     the brand blue on a rounded tile of the window's
#                     background colour
#   tray-connected.png, tray-connecting.png, tray-disconnected.png
#                     44 x 44, the mark alone in one colour on a transparent
#                     ground
# The images are committed; run this again after changing the mark.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v rsvg-convert >/dev/null || { echo "make-icons: rsvg-convert is missing (Debian librsvg2-bin)" >&2; exit 1; }

out=assets/icons
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The mark's drawing: everything inside the root <svg> element.
mark=$(sed -e '1d' -e '$d' assets/mark.svg)

# $1 colour, $2 output file, $3 pixel size
tray() {
  sed -e "s/color=\"#[0-9A-Fa-f]*\"/color=\"$1\"/" assets/mark.svg > "$work/tray.svg"
  rsvg-convert --width "$3" --height "$3" --format png --output "$2" "$work/tray.svg"
}
tray '#4B8BF5' "$out/tray-connected.png" 44
tray '#FB923C' "$out/tray-connecting.png" 44
tray '#94A3B8' "$out/tray-disconnected.png" 44

# The program icon. Small sizes get a larger mark with bolder lines so that
# it stays readable.
for size in 256 128 64 32 24 16; do
  if [ "$size" -le 24 ]; then
    body=$(sed -e 's/stroke-width="3.5"/stroke-width="5"/' -e 's/stroke-width="2"/stroke-width="2.6"/' <<<"$mark")
    place='translate(3 3) scale(0.90625)'
  else
    body=$mark
    place='translate(7 7) scale(0.78125)'
  fi
  cat > "$work/program.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64" color="#4B8BF5">
  <rect x="1" y="1" width="62" height="62" rx="14" fill="#0F172A" stroke="#1E293B" stroke-width="1.5"/>
  <g transform="$place">
$body
  </g>
</svg>
SVG
  rsvg-convert --width "$size" --height "$size" --format png --output "$out/program-$size.png" "$work/program.svg"
done
echo "make-icons: wrote $(ls "$out" | wc -l) images to $out"
