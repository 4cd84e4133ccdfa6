#!/usr/bin/env bash
# Takes the README's pictures of the window into docs/: the dark and the light appearance, and the
# dark one at a scale factor of 2 (as on a high-density screen). The real program runs on an Xvfb
# of its own and ffmpeg's x11grab takes the picture, so what is shown is what users see.
#   bash scripts/screenshots.sh [PROGRAM]     (default: build/video-converter)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/video-converter}
[ -x "$program" ] || { echo "No program at $program; build it first (bash scripts/build.sh)" >&2; exit 1; }

# The first free display number.
number=50
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
display=":$number"
Xvfb "$display" -screen 0 1400x1700x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=
scratch=$(mktemp -d)
cleanup() {
    if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; fi
    kill "$xvfb" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
for _ in $(seq 100); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# shoot NAME SCALE APPEARANCE: one picture of a freshly started window.
shoot() {
    local name=$1 scale=$2 appearance=$3
    # Settings and run-time files of the toolkit stay out of the user's home.
    env DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" HOME="$scratch" \
        XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch" "$program" \
        >"$scratch/$name.log" 2>&1 &
    app=$!
    local window
    window=$(DISPLAY=$display timeout 30 xdotool search --sync --onlyvisible --name '^Video Converter$' | head -1)
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$window")"
    if [ "$appearance" = light ]; then
        # A click on the switch, as a user would: no keyboard focus ring in the picture.
        DISPLAY=$display xdotool mousemove --sync $((X + 40 * scale)) $((Y + 22 * scale)) click 1
    fi
    DISPLAY=$display xdotool mousemove --sync 0 0
    sleep 1  # the switch's slide and the repaint
    ffmpeg -loglevel error -y -f x11grab -video_size "${WIDTH}x${HEIGHT}" -i "$display+$X,$Y" \
        -frames:v 1 "docs/$name.png"
    DISPLAY=$display xdotool windowfocus --sync "$window" key ctrl+q
    wait "$app" || true
    app=
    echo "docs/$name.png: ${WIDTH}x${HEIGHT}"
}

mkdir -p docs
shoot window-dark 1 dark
shoot window-light 1 light
shoot window-dark-2x 2 dark
