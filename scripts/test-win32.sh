#!/usr/bin/env bash
# The Windows part of the tests: installs the MinGW-w64 toolchain, Wine and icoutils, builds the
# static libcrypto (cached across runs), cross-builds selfpatch.exe with the win32 preset and
# runs its tests under Wine in a fresh prefix, with no display. The native build's e2e_test
# drives the end-to-end cases; it is built here when scripts/test.sh has not built it yet.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
log() { echo "test-win32: $*" >&2; }

# Packages; wine32 is the i386 half that runs 32-bit programs. Both thread models of the
# compiler: win32 for selfpatch.exe, posix for GoogleTest. The libcrypto build needs perl for
# OpenSSL's configuration and assembly generators and patch to take a Debian patch back out.
# osslsigncode and openssl sign a patch program with a throwaway certificate.
want=(g++-mingw-w64-i686-win32 g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386
  icoutils python3 dpkg-dev patch perl make osslsigncode openssl)
scripts/install-deps.sh "${want[@]}"

SELFPATCH_OPENSSL_MINGW=$(scripts/build-openssl-mingw.sh | tail -n1)
SELFPATCH_ZSTD_MINGW=$(scripts/build-zstd-mingw.sh | tail -n1)
SELFPATCH_XZ_MINGW=$(scripts/build-xz-mingw.sh | tail -n1)
export SELFPATCH_OPENSSL_MINGW SELFPATCH_ZSTD_MINGW SELFPATCH_XZ_MINGW

if [[ ! -x build/tests/e2e_test ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" --target e2e_test
fi
maker_test=
if [[ -x build/tests/maker/maker_test ]]; then maker_test=$PWD/build/tests/maker/maker_test; fi
# A tree configured before the thread model was chosen keeps the compiler it found then.
fresh=()
if [[ -f build-win32/CMakeCache.txt ]] &&
  ! grep -qs -- '-g++-win32"' build-win32/CMakeFiles/*/CMakeCXXCompiler.cmake; then
  fresh=(--fresh)
fi
cmake --preset win32 "${fresh[@]}" -DSELFPATCH_NATIVE_E2E="$PWD/build/tests/e2e_test" \
  -DSELFPATCH_NATIVE_MAKER_TEST="$maker_test" >/dev/null
cmake --build --preset win32 -j "$jobs"

# One prefix per run, out of the way of the user's own.
source scripts/wine-prefix.sh
trap wine_prefix_stop EXIT
wine_prefix_start

# A hang (a box nobody dismissed, a helper holding a pipe) fails its test instead of the run.
ctest --preset win32 -j "$jobs" --timeout 900
