#!/usr/bin/env bash
# Runs a Windows program under Wine as the end-to-end tests expect of a runner:
#   wine_runner.sh EXE ARGS...
# Standard output of EXE passes through untouched (CR LF and all), the exit code is EXE's, and
# standard error carries what EXE wrote there (Wine's own messages are off), then what the
# outcome box showed: its text and a line feed, or a line starting "BOX-ERROR" when the box had a
# caption, other buttons than one OK, an icon, or never came.
#
# The arguments reach Wine as separate strings: Wine joins them into one Windows command line
# and the program's C runtime splits it again, so quoting, blanks and wildcards take the path
# they take on Windows. Needs WINEPREFIX (a prefix whose graphics driver is "null", so that a
# message box blocks until dismissed) and SELFPATCH_BOX_WATCH (the box_watch.exe helper).
set -u
: "${WINEPREFIX:?wine_runner.sh: set WINEPREFIX to a prefix made by scripts/test-win32.sh}"
: "${SELFPATCH_BOX_WATCH:?wine_runner.sh: set SELFPATCH_BOX_WATCH to box_watch.exe}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
wine "$SELFPATCH_BOX_WATCH" "$scratch/box" "$@" 2>"$scratch/wine.log"
code=$?
cat "$scratch/wine.log" >&2
if [[ -s $scratch/box ]]; then
  cat "$scratch/box" >&2
else
  echo "BOX-ERROR no report from box_watch (exit code $code)" >&2
fi
exit "$code"
