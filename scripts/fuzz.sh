#!/usr/bin/env bash
# Runs every fuzz target for a fixed budget (seconds each, default 600) with libFuzzer, ASan and
# UBSan: installs clang-14 and its runtime, builds the `fuzz` preset (build-fuzz/), then runs the
# CTest label `fuzz`. Not part of scripts/test.sh: CI only replays the saved corpus.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
scripts/install-deps.sh
for p in clang-14 libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-14 libclang-rt-14-dev
    break
  fi
done
cmake --preset fuzz -DSELFPATCH_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz
