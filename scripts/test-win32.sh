#!/usr/bin/env bash
# The Windows part of the tests: installs the MinGW-w64 toolchain, Wine and icoutils, builds the
# static libcrypto (cached across runs), cross-builds selfpatch.exe with the win32 preset and
# runs its tests under Wine in a fresh prefix, with no display. The native build's e2e_test
# drives the end-to-end cases; it is built here when scripts/test.sh has not built it yet.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
log() { echo "test-win32: $*" >&2; }

# Packages; wine32 is the i386 half that runs 32-bit programs.
want=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 icoutils python3
  dpkg-dev perl make)
scripts/install-deps.sh "${want[@]}"

SELFPATCH_OPENSSL_MINGW=$(scripts/build-openssl-mingw.sh | tail -n1)
SELFPATCH_ZSTD_MINGW=$(scripts/build-zstd-mingw.sh | tail -n1)
export SELFPATCH_OPENSSL_MINGW SELFPATCH_ZSTD_MINGW

if [[ ! -x build/tests/e2e_test ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" --target e2e_test
fi
maker_test=
if [[ -x build/maker/maker_test ]]; then maker_test=$PWD/build/maker/maker_test; fi
cmake --preset win32 -DSELFPATCH_NATIVE_E2E="$PWD/build/tests/e2e_test" \
  -DSELFPATCH_NATIVE_MAKER_TEST="$maker_test" >/dev/null
cmake --build --preset win32 -j "$jobs"

# One prefix per run, out of the way of the user's own; the box needs the null graphics driver
# to block until it is dismissed, and nothing may wait for a display.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/selfpatch-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# A persistent server: it and Wine's services then live through the whole run instead of being
# started again by each test.
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
# The desktop process that wineboot started keeps the driver it found then: restart the server
# so that every program from here on gets the null driver. Then start Wine's services again
# here, with no pipe attached: started later by a test, they would hold on to the pipes ctest
# reads the test's output from, and ctest would wait for them to the end.
wineserver -k
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
wineboot </dev/null >/dev/null 2>&1

# A hang (a box nobody dismissed, a helper holding a pipe) fails its test instead of the run.
ctest --preset win32 -j "$jobs" --timeout 900
