#!/usr/bin/env bash
# The maker's time and peak resident set on real file pairs, two patchmakers side by side (and
# xdelta3 -9 beside them in the same run): the raw patch and the compressed program of each
# pair made by each, alternately, every patch compared byte for byte with the other maker's and
# every program applied to a copy of OLD and compared with NEW. Not a test and not part of CI.
#
# usage: bench/create_cost.sh PATCHMAKER_A PATCHMAKER_B [PAIR ...]   (default pairs: libcrypto
#        libmergedlo office-data firefox-tree); give the same maker twice to see the spread
# env:   PAIRS_ROOT  pairs made by make-pairs.sh (default /tmp/selfpatch-pairs)
#        BENCH_DIR   work folder (default /tmp/selfpatch-create-cost)
#        THREADS     -j for both makers (default: every core; the raw patch of a large pair
#                    may then differ by a few bytes from run to run, so give one to compare)
#        RUNS        runs of each (default 1)
#
# Rows: pair, what (raw, program, xdelta3), maker (A, B, -), seconds, peak KiB, the bound
# OLD + 256 MB in KiB, and the seconds as a share of xdelta3 -9's (the goal is 1/3 or less).
set -euo pipefail
export LC_ALL=C
[ $# -ge 2 ] || { sed -n '7,9p' "$0" >&2; exit 2; }
makers=("$(realpath "$1")" "$(realpath "$2")")
shift 2
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(libcrypto libmergedlo office-data firefox-tree)
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-create-cost}
runs=${RUNS:-1}
jobs=()
[ -n "${THREADS:-}" ] && jobs=(-j "$THREADS")
mkdir -p "$dir"

# Runs a command under /usr/bin/time; prints "seconds peak_KiB".
measure() {
  local t="$dir/time"
  sync
  /usr/bin/time -o "$t" -f '%e %M' "$@" >/dev/null 2>&1
  cat "$t"
}

printf 'pair\twhat\tmaker\tseconds\tpeak_KiB\tbound_KiB\tof_xdelta3\n'
for pair in "${pairs[@]}"; do
  old=$pairs_root/$pair/old new=$pairs_root/$pair/new
  [ -f "$old" ] && [ -f "$new" ] || { echo "no pair $pair under $pairs_root" >&2; continue; }
  bound=$(( ($(stat -c %s "$old") + 256000000) / 1024 ))
  for run in $(seq "$runs"); do
    rm -f "$dir/x.vcdiff"
    read -r xs xm < <(measure xdelta3 -9 -e -s "$old" "$new" "$dir/x.vcdiff")
    printf '%s\txdelta3\t-\t%s\t%s\t%s\t1\n' "$pair" "$xs" "$xm" "$bound"
    for what in raw program; do
      for k in 0 1; do
        out="$dir/$pair.$k.$what"
        rm -f "$out"
        flags=(--raw)
        [ $what = program ] && flags=(--for linux)
        read -r s m < <(measure "${makers[$k]}" create -q "${jobs[@]}" "${flags[@]}" "$old" \
          "$new" -o "$out")
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%.2f\n' "$pair" "$what" "$([ $k = 0 ] && echo A || echo B)" \
          "$s" "$m" "$bound" "$(echo "$s / $xs" | bc -l)"
      done
      cmp -s "$dir/$pair.0.$what" "$dir/$pair.1.$what" || echo "# $pair $what: the makers' patches differ" >&2
    done
    # The program applies: to a copy of OLD, which must then equal NEW.
    cp "$old" "$dir/target"
    "$dir/$pair.1.program" "$dir/target" >/dev/null 2>&1 && cmp -s "$dir/target" "$new" ||
      echo "# $pair: maker B's program did not make NEW" >&2
    rm -f "$dir/target"
  done
done
