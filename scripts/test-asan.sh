#!/usr/bin/env bash
# The unit and end-to-end suites again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (binary dir build-asan/): an out-of-bounds access, a leak or undefined behaviour fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
