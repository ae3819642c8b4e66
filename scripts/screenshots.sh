#!/usr/bin/env bash
# Screenshots of both themes for the README: builds the application, makes a
# small demo library of empty stand-in videos, marks a few episodes watched by
# writing a state file into a temporary HOME, starts Kinoloom under Xvfb and
# writes docs/screenshot-light.png and docs/screenshot-dark.png.
#
#   scripts/screenshots.sh [BUILD_DIR]      (default: build)
#
# With SHOTS_DIR set it writes a set of views into that folder instead, to
# compare two builds pixel for pixel (see compare-shots.sh):
#   <view>-<theme>-scale<QT_SCALE_FACTOR>.png
# for the views readme (the README's view), shows (the Shows & Seasons tab),
# search (a search typed, its results listed), expanded (a show and one
# of its seasons opened with the keyboard), focus (the keyboard focus on the
# "Add Folder…" button), panel (the keyboard on the second episode of
# Recently Watched), empty (a first run, no library folder) and menu (the
# context menu of an episode, with the screen around the window), and, when
# asked for, about (the About window), about-shared (it, with the history
# shared through a folder) and positions (the README's view with a stored
# position for two recent episodes and one more, the pointer on an Episodes
# title so its tooltip shows, with the screen around the window). Each shot is taken only once two
# grabs in a row are equal, with the pointer parked on a bare spot and the
# keyboard focus off the search field, so the same binary gives the same
# pixels every time.
#   SHOTS_DIR=DIR        where the views go (created); the README's files are left alone
#   QT_SCALE_FACTOR=N    the scale the window is drawn at (default 1)
#   SHOTS_SCREEN=WxH     the Xvfb screen (default 1100x760 times the scale)
#   SHOTS_VIEWS="..."    which views (default: readme shows search expanded;
#                        also focus panel empty menu)
#   SHOTS_THEMES="..."   which themes (default: light dark)
#   KINOLOOM_BIN=PATH    a binary already built: nothing is configured or built
#   KINOLOOM_REPO=DIR    the source tree (default: the folder above this script)
#
# Needs Xvfb, xdotool, ImageMagick's import and compare, and fonts-symbola (for the ⓘ):
#   apt-get install xvfb xdotool imagemagick fonts-symbola
set -euo pipefail

repo=${KINOLOOM_REPO:-$(cd "$(dirname "$0")/.." && pwd)}
build=${1:-$repo/build}
case $build in /*) ;; *) build=$repo/$build ;; esac
make_library=${MAKE_TV_LIBRARY:-$repo/scripts/make-tv-library.py}
shots_dir=${SHOTS_DIR:-}
scale=${QT_SCALE_FACTOR:-1}
bin=${KINOLOOM_BIN:-}

tools=(Xvfb xdotool import python3)
[ -n "$shots_dir" ] && tools+=(compare)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
done
[ -x "$make_library" ] || { echo "screenshots: no make-tv-library at $make_library (set MAKE_TV_LIBRARY)" >&2; exit 1; }

if [ -n "$bin" ]; then
    [ -x "$bin" ] || { echo "screenshots: KINOLOOM_BIN=$bin is not a program" >&2; exit 1; }
else
    cmake -S "$repo" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target kinoloom >/dev/null
    bin=$build/kinoloom
fi
# Pixels at scale 1 times the scale: the window's own coordinates on the screen.
px() { awk -v v="$1" -v s="$scale" 'BEGIN { printf "%d", v * s + 0.5 }'; }
if [ -n "$shots_dir" ]; then
    screen=${SHOTS_SCREEN:-$(px 1100)x$(px 760)}
    mkdir -p "$shots_dir"
    shots_dir=$(cd "$shots_dir" && pwd)
else
    screen=1100x760
    mkdir -p "$repo/docs"
fi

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
mkdir -p "$work/home/.bramblestow"

# A display number nobody else uses: Xvfb picks it and tells us.
xvfb_args=(-screen 0 "${screen}x24" -nolisten tcp)
# No pointer drawn on the screen: it would land in the shots.
[ -n "$shots_dir" ] && xvfb_args+=(-nocursor)
Xvfb -displayfd 3 "${xvfb_args[@]}" 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
display=:$(head -1 "$work/display")

xdo() { DISPLAY=$display xdotool "$@"; }

# The window's grab once two grabs in a row are equal: timers, repaints and
# the search's delay have run out by then.
settled_grab() {  # window, output file
    local a=$work/grab-a.png b=$work/grab-b.png n diff
    DISPLAY=$display import -window "$1" "$a"
    for n in $(seq 40); do
        sleep 0.3
        DISPLAY=$display import -window "$1" "$b"
        diff=$(compare -metric AE "$a" "$b" null: 2>&1 || true)
        if [ "$diff" = 0 ] && [ "$n" -ge 2 ]; then
            mv "$b" "$2"
            return 0
        fi
        mv "$b" "$a"
    done
    echo "screenshots: the window never settled for $2" >&2
    exit 1
}

start_app() {  # theme [empty|positions]; sets app_pid and win
    python3 - "$work" "$1" "${2:-}" <<'PY'
import json, os, sys
work, theme, mode = sys.argv[1], sys.argv[2], sys.argv[3]
empty, with_positions = mode == "empty", mode == "positions"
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
if empty:
    state = {"theme": theme}
with open(os.path.join(work, "home", ".bramblestow", "state.json"), "w") as f:
    json.dump(state, f, indent=2)
positions_file = os.path.join(work, "home", ".bramblestow", "positions.json")
if with_positions:
    at = {watched[0]: (2520000, 2700000), watched[2]: (600000, 2640000), os.path.join(season, eps[4]): (3725000, 3900000)}
    with open(positions_file, "w") as f:
        json.dump({"positions": {p: {"at": a, "of": n} for p, (a, n) in at.items()}}, f, indent=2)
elif os.path.exists(positions_file):
    os.remove(positions_file)
PY
    HOME=$work/home DISPLAY=$display XDG_RUNTIME_DIR=$work "$bin" >/dev/null 2>&1 &
    app_pid=$!
    win=
    for _ in $(seq 50); do
        win=$(xdo search --name '^Kinoloom$' 2>/dev/null | head -1) && [ -n "$win" ] && break
        sleep 0.2
    done
    [ -n "$win" ] || { echo "screenshots: the window did not appear" >&2; exit 1; }
}

stop_app() {
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    app_pid=
}

keys() {
    local k
    for k in "$@"; do
        xdo key "$k"
        sleep 0.15
    done
}

click() { xdo mousemove --window "$win" "$(px "$1")" "$(px "$2")" click 1; }

# A bare spot of the Recently Watched pane: no hover, no tooltip.
park() { xdo mousemove --window "$win" "$(px 880)" "$(px 590)"; }

# Open the first show's first season and select its fourth episode.
open_first_season() {
    click 60 140
    keys Right Down Right Down Right Down Down Down Down
}

shoot() {  # theme, output file: the README's view, as it always was
    start_app "$1"
    sleep 1
    open_first_season
    park
    sleep 0.5
    DISPLAY=$display import -window "$win" "$2"
    stop_app
}

view() {  # view, theme, output file
    local target
    rm -f "$work/home/.bramblestow/history-share"
    # A folder that is not there: nothing is written to it, and its path is the same every run.
    [ "$1" = about-shared ] && printf '%s\n' /media/nas/Sync/Kinoloom >"$work/home/.bramblestow/history-share"
    case $1 in
    empty | positions) start_app "$2" "$1" ;;
    *) start_app "$2" ;;
    esac
    target=$win
    settled_grab "$win" "$work/start.png"
    case $1 in
    about|about-shared)
        click 783 26 # the ⓘ button
        local about=
        for _ in $(seq 50); do
            about=$(xdo search --name '^About Kinoloom$' 2>/dev/null | head -1) && [ -n "$about" ] && break
            sleep 0.2
        done
        [ -n "$about" ] || { echo "screenshots: the About window did not appear" >&2; exit 1; }
        target=$about
        ;;
    readme)
        open_first_season
        ;;
    shows)
        open_first_season
        click 743 94 # the Shows & Seasons tab
        ;;
    search)
        click 290 94 # the search field
        xdo type --delay 60 "season 0"
        sleep 0.6 # the search waits 250 ms after the last key
        # Focus on to the clear button: a blinking caret never settles.
        keys Tab
        ;;
    positions)
        open_first_season
        ;;
    expanded)
        click 60 123 # the root row, closed at start
        # The root opened, its last show opened, that show's second season opened.
        keys Right End Right Down Down Right Down
        ;;
    focus)
        click 60 140
        keys shift+Tab shift+Tab shift+Tab shift+Tab
        ;;
    panel)
        click 60 140
        keys Tab Tab Tab Down
        ;;
    empty) ;;
    menu)
        open_first_season
        xdo mousemove --window "$win" "$(px 120)" "$(px 230)" click 3
        target=root
        ;;
    *)
        echo "screenshots: no view $1 (readme shows search expanded focus panel empty menu about about-shared positions)" >&2
        exit 1
        ;;
    esac
    [ "$1" = menu ] || park
    if [ "$1" = positions ]; then
        # The first Episodes title, until its tooltip shows.
        xdo mousemove --window "$win" "$(px 720)" "$(px 132)"
        sleep 1.5
        DISPLAY=$display import -window root "$3"
    else
        settled_grab "$target" "$3"
    fi
    stop_app
}

if [ -z "$shots_dir" ]; then
    shoot light "$repo/docs/screenshot-light.png"
    shoot dark "$repo/docs/screenshot-dark.png"
    echo "wrote docs/screenshot-light.png and docs/screenshot-dark.png"
    exit 0
fi

export QT_SCALE_FACTOR=$scale
for theme in ${SHOTS_THEMES:-light dark}; do
    for v in ${SHOTS_VIEWS:-readme shows search expanded}; do
        view "$v" "$theme" "$shots_dir/$v-$theme-scale$scale.png"
        echo "wrote $shots_dir/$v-$theme-scale$scale.png"
    done
done
