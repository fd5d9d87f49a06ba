#!/usr/bin/env bash
# The applier's peak resident set and time on real file pairs, two appliers side by side: the
# plain and the compressed program of each pair made with each, applied alternately to fresh
# copies of OLD, every result compared with NEW. Not a test and not part of CI.
#
# usage: bench/peak_memory.sh APPLIER_A APPLIER_B [PAIR ...]   (default pairs: firefox-tree
#        libmergedlo); give the same applier twice to see the runs' own spread
# env:   PAIRS_ROOT  pairs made by make-pairs.sh (default /tmp/selfpatch-pairs)
#        BENCH_DIR   work folder (default /tmp/selfpatch-peak-memory)
#        BUILD_DIR   build folder holding maker/patchmaker (default build/ in the repository)
#        RUNS        runs of each program (default 3)
#
# Rows: pair, layout, applier (A or B), peak KiB ("Maximum resident set size"), seconds; the
# bounds are 8 MiB (8192 KiB) for the plain program and 12 MiB (12288 KiB) for the compressed.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '6,9p' "$0" >&2; exit 2; }
appliers=("$(realpath "$1")" "$(realpath "$2")")
shift 2
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(firefox-tree libmergedlo)
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-peak-memory}
maker=${BUILD_DIR:-$repo/build}/maker/patchmaker
runs=${RUNS:-3}
mkdir -p "$dir"

printf 'pair\tlayout\tapplier\tpeak_KiB\tseconds\n'
for pair in "${pairs[@]}"; do
  old=$pairs_root/$pair/old new=$pairs_root/$pair/new
  for layout in plain compressed; do
    flag=()
    [ "$layout" = plain ] && flag=(--plain)
    for side in 0 1; do
      "$maker" create "${flag[@]}" "$old" "$new" -o "$dir/$pair.$layout.$side" \
        --applier "${appliers[$side]}" >/dev/null
    done
    for ((r = 0; r < runs; ++r)); do
      for side in 0 1; do
        cp "$old" "$dir/target"
        read -r peak secs < <(/usr/bin/time -f '%M %e' "$dir/$pair.$layout.$side" "$dir/target" \
                                2>&1 >/dev/null | tail -n 1)
        cmp -s "$dir/target" "$new" || { echo "$pair $layout: wrong result" >&2; exit 1; }
        printf '%s\t%s\t%s\t%s\t%s\n' "$pair" "$layout" "$([ $side = 0 ] && echo A || echo B)" \
          "$peak" "$secs"
      done
    done
    rm -f "$dir/$pair.$layout".[01]
  done
done
rm -f "$dir/target"
