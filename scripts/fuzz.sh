#!/usr/bin/env bash
# Runs every fuzz target for a fixed budget (seconds each, default 600) with libFuzzer, ASan and
# UBSan: installs clang-14 and its runtime, builds the `fuzz` preset (build-fuzz/), then runs the
# CTest label `fuzz`. Not part of scripts/test.sh: CI only replays the saved corpus.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
scripts/install-deps.sh
scripts/install-deps.sh clang-14 libclang-rt-14-dev
cmake --preset fuzz -DSELFPATCH_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz
