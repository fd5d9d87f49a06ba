#!/usr/bin/env bash
# What the streams of a pair's patch are made of, and what other windows and coders would make of
# them: the raw 1.1.0 patch is split into its streams (bench/split_streams.cc), and each is coded
# by zstd -19 with the window of one container frame, with an 8 MiB window (what the applier's
# 12 MiB bound could still hold), with an unbounded one, and the literals also with OLD as the
# dictionary (--patch-from: short matches into OLD that no Move carries) and by xz -9. Not a test
# and not part of CI.
#
# usage: bench/stream_gap.sh [PAIR]   (default: firefox-tree)
# env:   PAIRS_ROOT  pairs made by make-pairs.sh (default /tmp/selfpatch-pairs)
#        BENCH_DIR   work folder (default /tmp/selfpatch-stream-gap)
#        BUILD_DIR   build with patchmaker (default build/ of the repository)
#        BENCH_BUILD build with split_streams, -DSELFPATCH_BENCH=ON (default build-bench/)
#        THREADS     patchmaker -j and zstd -T (default 4)
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
pair=${1:-firefox-tree}
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-stream-gap}
build=${BUILD_DIR:-$repo/build}
bench_build=${BENCH_BUILD:-$repo/build-bench}
threads=${THREADS:-4}
old=$pairs_root/$pair/old
new=$pairs_root/$pair/new
mkdir -p "$dir"
w=$dir/$pair

"$build/maker/patchmaker" create -q -f -j "$threads" --raw "$old" "$new" -o "$w.raw"
"$bench_build/bench/split_streams" "$w.raw" "$w" >/dev/null

# coded LABEL CMD...: the bytes CMD writes, and its seconds.
coded() {
  local label=$1 start end bytes
  shift
  start=$(date +%s.%N)
  bytes=$("$@" | wc -c)
  end=$(date +%s.%N)
  printf '| %s | %s | %.0f |\n' "$label" "$bytes" "$(echo "$end - $start" | bc)"
}

printf '| stream, coder | bytes | s |\n|---|---|---|\n'
for s in commands literals differences outside; do
  printf '| %s raw | %s | |\n' "$s" "$(stat -c %s "$w.$s")"
  coded "$s, zstd -19 window 2 MiB" zstd -19 -T"$threads" --zstd=wlog=21 -c "$w.$s"
  coded "$s, zstd -19 window 8 MiB" zstd -19 -T"$threads" --zstd=wlog=23 -c "$w.$s"
  coded "$s, zstd -19 --long=31" zstd -19 -T"$threads" --long=31 -c "$w.$s"
done
coded "literals, zstd -19 --long=31 --patch-from=OLD" \
  zstd -19 -T"$threads" --long=31 --patch-from="$old" -c "$w.literals"
coded "literals, xz -9" xz -9 -T"$threads" -c "$w.literals"
