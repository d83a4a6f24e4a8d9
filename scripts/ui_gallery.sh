#!/usr/bin/env bash
# Writes PNGs of the toolkit's controls, of the message window and of every application window (the system report's
# windows and the options window's pages among them), each at 96 and at 144 DPI (<name>_96.png, <name>_144.png), to a
# folder (default build/debug/gallery), drawn on an Xvfb of its own:
#   scripts/ui_gallery.sh [build folder] [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
out=${2:-$build/gallery}
gallery="$build/tests/gallery/kyt_ui_gallery"
[ -x "$gallery" ] || { echo "ui_gallery: $gallery is not built" >&2; exit 1; }
mkdir -p "$out"
# Xvfb picks a free display itself and writes its number to a file; it keeps running as it is between the programs
# (no reset when the last client leaves).
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$displayfile" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$displayfile"' EXIT
for _ in $(seq 1 300); do
  [ -s "$displayfile" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "ui_gallery: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=$(head -n1 "$displayfile")
[ -n "$display" ] || { echo "ui_gallery: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp}
for dpi in 96 144; do
  DREX_UI_DPI=$dpi "$gallery" "$out"
  DREX_UI_DPI=$dpi "$build/tests/gallery/kyt_report_gallery" "$out"
  DREX_UI_DPI=$dpi "$build/tests/gallery/kyt_options_gallery" "$out"
done
