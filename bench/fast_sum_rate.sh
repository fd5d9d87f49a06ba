#!/usr/bin/env bash
# The journal's fast checksum rate, the 64-bit Linux build beside the 32-bit Windows one under
# Wine, for the tree and for an earlier commit, in one run: bench/fast_sum_rate.cc built four
# ways with the flags the engine gets (-O3 natively, -Os for Windows). Not a test.
#
# usage: bench/fast_sum_rate.sh [REV]   (default HEAD: the committed checksum against the tree's)
# Needs the MinGW-w64 toolchain and Wine that scripts/test-win32.sh installs.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-HEAD}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/rev/engine/resume"
for f in fast_sum.h fast_sum.cc; do
  git -C "$repo" show "$rev:engine/resume/$f" >"$dir/rev/engine/resume/$f"
done
build() {  # build SOURCE-ROOT OUT
  g++ -std=c++17 -O3 -I"$1" -I"$repo" "$repo/bench/fast_sum_rate.cc" "$1/engine/resume/fast_sum.cc" \
    -o "$2"
  i686-w64-mingw32-g++-win32 -std=c++17 -Os -static -I"$1" -I"$repo" "$repo/bench/fast_sum_rate.cc" \
    "$1/engine/resume/fast_sum.cc" -o "$2.exe"
}
build "$dir/rev" "$dir/before"
build "$repo" "$dir/after"
source "$repo/scripts/wine-prefix.sh"
trap 'wine_prefix_stop; rm -rf "$dir"' EXIT
wine_prefix_start
echo "| build | $rev | tree |"
echo "|---|---|---|"
echo "| Linux x86-64 -O3 | $("$dir/before") | $("$dir/after") |"
echo "| Windows i686 -Os under Wine | $(wine "$dir/before.exe") | $(wine "$dir/after.exe") |"
