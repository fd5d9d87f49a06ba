#!/usr/bin/env bash
# The compressed program against the plain one on real file pairs: both made by one build's
# patchmaker from the same pair, each applied RUNS times to a fresh copy of OLD, interleaved, to
# a synced result (the program syncs before it reports), with the peak memory; the ratio of the
# medians. Not a test and not part of CI.
#
# usage: bench/compressed_apply.sh [PAIR ...]   (default: the four pairs of make-pairs.sh)
# env:   PAIRS_ROOT  pairs made by make-pairs.sh (default /tmp/selfpatch-pairs)
#        BENCH_DIR   work folder (default /tmp/selfpatch-compressed-apply)
#        BUILD_DIR   build folder (default build-bench/ in the repository)
#        RUNS        runs of each program (default 3)
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(libcrypto libmergedlo office-data firefox-tree)
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-compressed-apply}
build=${BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-3}
mkdir -p "$dir"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_BENCH=ON \
  -DSELFPATCH_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target selfpatch patchmaker >/dev/null
maker=$(find "$build" -name patchmaker -type f -perm -u+x | head -n1)
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| pair | plain bytes | compressed bytes | plain s | compressed s | compressed / plain (goal <= 1.3) | plain peak KiB | compressed peak KiB (goal <= 12,288) |"
echo "|---|---|---|---|---|---|---|---|"
for pair in "${pairs[@]}"; do
  old=$pairs_root/$pair/old new=$pairs_root/$pair/new
  "$maker" create -q -f --applier "$build/selfpatch" --plain "$old" "$new" -o "$dir/$pair.plain"
  "$maker" create -q -f --applier "$build/selfpatch" "$old" "$new" -o "$dir/$pair.compressed"
  : >"$dir/plain.t"
  : >"$dir/compressed.t"
  for ((r = 0; r < runs; ++r)); do
    for kind in plain compressed; do
      cp "$old" "$dir/target"
      sync
      /usr/bin/time -f '%e %M' -o "$dir/time" "$dir/$pair.$kind" "$dir/target" >/dev/null 2>&1
      cmp -s "$dir/target" "$new" || { echo "$pair $kind: wrong result" >&2; exit 1; }
      cat "$dir/time" >>"$dir/$kind.t"
    done
  done
  ps=$(awk '{ print $1 }' "$dir/plain.t" | median) cs=$(awk '{ print $1 }' "$dir/compressed.t" | median)
  pk=$(awk '{ print $2 }' "$dir/plain.t" | sort -n | tail -n1)
  ck=$(awk '{ print $2 }' "$dir/compressed.t" | sort -n | tail -n1)
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$pair" "$(stat -c %s "$dir/$pair.plain")" \
    "$(stat -c %s "$dir/$pair.compressed")" "$ps" "$cs" \
    "$(awk -v a="$cs" -v b="$ps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "$pk" "$ck"
  rm -f "$dir/target"
done
