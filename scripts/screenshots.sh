#!/usr/bin/env bash
# Screenshots of both themes for the README: builds the application, makes a
# small demo library of empty stand-in videos, marks a few episodes watched by
# writing a state file into a temporary HOME, starts Kinoloom under Xvfb and
# writes docs/screenshot-light.png and docs/screenshot-dark.png.
#
#   scripts/screenshots.sh [BUILD_DIR]      (default: build)
#
# Needs Xvfb, xdotool, ImageMagick's import and fonts-symbola (for the ⓘ):
#   apt-get install xvfb xdotool imagemagick fonts-symbola
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
case $build in /*) ;; *) build=$repo/$build ;; esac
make_library=${MAKE_TV_LIBRARY:-$repo/scripts/make-tv-library.py}

for tool in Xvfb xdotool import python3; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
done
[ -x "$make_library" ] || { echo "screenshots: no make-tv-library at $make_library (set MAKE_TV_LIBRARY)" >&2; exit 1; }

cmake -S "$repo" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kinoloom >/dev/null

work=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$make_library" demo "$work/library" >/dev/null
mkdir -p "$work/home/.bramblestow" "$repo/docs"

# A display number nobody else uses: Xvfb picks it and tells us.
Xvfb -displayfd 3 -screen 0 1100x760x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
display=:$(head -1 "$work/display")

shoot() {  # theme, output file
    python3 - "$work" "$1" <<'PY'
import json, os, sys
work, theme = sys.argv[1], sys.argv[2]
tv = os.path.join(work, "library", "TV")
show = os.path.join(tv, "Copper Harbor (2019)")
season = os.path.join(show, "Season 01")
eps = sorted(f for f in os.listdir(season) if f.endswith(".mkv"))
watched = [os.path.join(season, f) for f in eps[:3]]
other = sorted(os.listdir(tv))[1]
state = {
    "watched": {p: True for p in watched},
    "recent": list(reversed(watched)),
    "roots": [tv],
    "theme": theme,
    "vlc_path": "",
    "watching": [season, os.path.join(tv, other)],
}
with open(os.path.join(work, "home", ".bramblestow", "state.json"), "w") as f:
    json.dump(state, f, indent=2)
PY
    HOME=$work/home DISPLAY=$display XDG_RUNTIME_DIR=$work "$build/kinoloom" >/dev/null 2>&1 &
    app_pid=$!
    local win=
    for _ in $(seq 50); do
        win=$(DISPLAY=$display xdotool search --name '^Kinoloom$' 2>/dev/null | head -1) && [ -n "$win" ] && break
        sleep 0.2
    done
    [ -n "$win" ] || { echo "screenshots: the window did not appear" >&2; exit 1; }
    sleep 1
    # Open the first show's first season and select its fourth episode.
    DISPLAY=$display xdotool mousemove --window "$win" 60 140 click 1
    for k in Right Down Right Down Right Down Down Down Down; do
        DISPLAY=$display xdotool key "$k"
        sleep 0.15
    done
    DISPLAY=$display xdotool mousemove --window "$win" 880 590
    sleep 0.5
    DISPLAY=$display import -window "$win" "$2"
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    app_pid=
}

shoot light "$repo/docs/screenshot-light.png"
shoot dark "$repo/docs/screenshot-dark.png"
echo "wrote docs/screenshot-light.png and docs/screenshot-dark.png"
