#!/usr/bin/env bash
# Two builds side by side on real file pairs: each build's patchmaker makes the compressed
# program of each pair with its own applier, then each program is applied to a fresh copy of
# OLD and the result compared with NEW. Not a test and not part of CI.
#
# usage: bench/two_makers.sh BUILD_A BUILD_B [PAIR ...]   (build folders holding maker/patchmaker
#        and selfpatch; default pairs: the four of make-pairs.sh)
# env:   PAIRS_ROOT  pairs made by make-pairs.sh (default /tmp/selfpatch-pairs)
#        BENCH_DIR   work folder (default /tmp/selfpatch-two-makers)
#        RUNS        runs of each apply (default 2)
#
# Rows: pair, build (A or B), container bytes (the program less its applier), create seconds,
# then per run apply seconds and peak KiB ("Maximum resident set size").
set -euo pipefail
export LC_ALL=C
[ $# -ge 2 ] || { sed -n '6,7p' "$0" >&2; exit 2; }
builds=("$(realpath "$1")" "$(realpath "$2")")
shift 2
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(libcrypto libmergedlo office-data firefox-tree)
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-two-makers}
runs=${RUNS:-2}
mkdir -p "$dir"

printf 'pair\tbuild\tcontainer\tcreate_s\tapply_s\tpeak_KiB\n'
for pair in "${pairs[@]}"; do
  old=$pairs_root/$pair/old new=$pairs_root/$pair/new
  for side in 0 1; do
    b=${builds[$side]} program=$dir/$pair.$side
    secs=$( { /usr/bin/time -f '%e' "$b/maker/patchmaker" create "$old" "$new" -o "$program" \
      --applier "$b/selfpatch" >/dev/null; } 2>&1 | tail -n 1)
    container=$(($(stat -c %s "$program") - $(stat -c %s "$b/selfpatch")))
    for ((r = 0; r < runs; ++r)); do
      cp "$old" "$dir/target"
      read -r peak asecs < <(/usr/bin/time -f '%M %e' "$program" "$dir/target" 2>&1 >/dev/null |
        tail -n 1)
      cmp -s "$dir/target" "$new" || { echo "$pair ${side}: wrong result" >&2; exit 1; }
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$pair" "$([ $side = 0 ] && echo A || echo B)" \
        "$container" "$secs" "$asecs" "$peak"
    done
  done
  rm -f "$dir/$pair".[01]
done
rm -f "$dir/target"
