# Source me: a quiet, headless 64-bit Wine for running the cross-built tests.
#   WINEPREFIX=/some/dir . cmake/wine-env.sh
# The prefix defaults to one under $TMPDIR; nothing is written into $HOME.
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/kinoloom-wine-prefix}"
export WINEDEBUG=-all   # silences err:/fixme: noise and Debian's "wine32 is missing" hint
export WINEARCH=win64   # 64-bit only prefix; no i386 multiarch needed
# No Mono/Gecko install prompts; no menu or MIME files written into the home
# directory; an unhandled crash ends the test at once instead of in winedbg.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY   # console tests need no display
