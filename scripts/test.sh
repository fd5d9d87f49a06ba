#!/usr/bin/env bash
# Every test, on a fresh Debian 12 machine: installs what the build needs, builds the native
# program, runs its tests, then runs each further suite (Windows build under Wine, sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

for suite in scripts/test-win32.sh scripts/test-asan.sh; do
  if [[ -x $suite ]]; then
    echo "== $suite"
    "$suite"
  fi
done
echo "all tests passed"
