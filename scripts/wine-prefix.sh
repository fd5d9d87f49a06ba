# shellcheck shell=bash
# Sourced by scripts/test-win32.sh and bench/sha256_bench.sh: a throw-away Wine prefix for
# running selfpatch.exe with no display.
#
#   wine_prefix_start   makes the prefix, exports WINEPREFIX and WINEDEBUG=-all
#   wine_prefix_stop    stops its server and removes it (call it from an EXIT trap)
#
# The outcome box needs the null graphics driver to block until it is dismissed (box_watch
# dismisses it), and nothing may wait for a display.

wine_prefix_start() {
  selfpatch_wine_prefix=$(mktemp -d "${TMPDIR:-/tmp}/selfpatch-wine.XXXXXX")
  export WINEPREFIX=$selfpatch_wine_prefix WINEDEBUG=-all
  unset DISPLAY WAYLAND_DISPLAY
  # A persistent server: it and Wine's services then live through the whole run instead of
  # being started again by each program.
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot -i </dev/null >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
  # The desktop process that wineboot started keeps the driver it found then: restart the
  # server so that every program from here on gets the null driver. Then start Wine's services
  # again here, with no pipe attached: started later by a program, they would hold on to the
  # pipes its caller reads its output from, and the caller would wait for them to the end.
  wineserver -k
  wineserver -w
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot </dev/null >/dev/null 2>&1
}

# Only the prefix wine_prefix_start made: never one the caller's environment named.
wine_prefix_stop() {
  [[ -n ${selfpatch_wine_prefix:-} ]] || return 0
  WINEPREFIX=$selfpatch_wine_prefix wineserver -k 2>/dev/null || true
  rm -rf "$selfpatch_wine_prefix"
  selfpatch_wine_prefix=
}
