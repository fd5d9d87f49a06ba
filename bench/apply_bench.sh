#!/usr/bin/env bash
# Apply speed and memory of selfpatch on a patch shaped like the release one (three Moves that
# shift almost the whole file, ~500,000 small Writes per 0.9 GB), against `cp` of the same
# target on the same disk as the I/O floor. Not a test: prints a table, asserts nothing.
#
# usage: bench/apply_bench.sh [SCALE ...]     (default 0.25; 1 = a 0.9 GB target)
# env:   BENCH_DIR  work folder, on the disk to measure (default /tmp/selfpatch-bench)
#        RUNS       timed runs per scale, the median is reported (default 5)
#        BUILD_DIR  build folder (default build-bench/ in the repository)
#
# The page cache is warm for both sides (dropping it needs root): the target was just written
# by the generator, and neither cp nor the applier syncs. `sync` runs between timed steps so
# that one step's write-back does not land in the next one's time.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=${BENCH_DIR:-/tmp/selfpatch-bench}
runs=${RUNS:-5}
build=${BUILD_DIR:-$repo/build-bench}
scales=("$@")
[[ ${#scales[@]} -eq 0 ]] && scales=(0.25)

if [[ ! -x /usr/bin/time ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q time >&2
  else
    echo "apply_bench: /usr/bin/time is missing (apt-get install time)" >&2
    exit 1
  fi
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_BENCH=ON \
  -DSELFPATCH_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target selfpatch make_shaped_patch >/dev/null
applier=$build/selfpatch
[[ -x $applier ]] || { echo "apply_bench: no $applier after the build" >&2; exit 1; }
mkdir -p "$dir"

# measure LABEL CMD... -> runs CMD under /usr/bin/time -v; sets $secs (wall) and $kib (peak RSS)
measure() {
  local label=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  if ! /usr/bin/time -v -o "$work/$label.time" "$@"; then
    echo "apply_bench: '$*' failed" >&2
    return 1
  fi
  t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/$label.time")
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }

rows=()
for scale in "${scales[@]}"; do
  work=$dir/scale-$scale
  mkdir -p "$work"
  echo "== scale $scale: generating in $work" >&2
  summary=$("$build/bench/make_shaped_patch" --scale "$scale" "$work")
  echo "$summary" >&2
  eval "$(head -n1 <<<"$summary")"  # target_bytes result_bytes patch_bytes writes literal_bytes
  cat "$applier" "$work/patch" >"$work/prog"
  chmod +x "$work/prog"

  applyTimes=() cpTimes=() ratios=() peak=0 result=equal
  for ((r = 1; r <= runs; r++)); do
    rm -f "$work/floor" "$work/work"
    cp --reflink=never "$work/target" "$work/work"
    sync
    measure cp cp --reflink=never "$work/target" "$work/floor"
    cpTimes+=("$secs")
    sync
    measure apply "$work/prog" "$work/work" >"$work/apply.out" 2>"$work/apply.err" || {
      cat "$work/apply.out" "$work/apply.err" >&2
      exit 1
    }
    applyTimes+=("$secs")
    ratios+=("$(awk -v a="$secs" -v c="${cpTimes[-1]}" 'BEGIN { printf "%.3f", a / c }')")
    ((kib > peak)) && peak=$kib
    cmp -s "$work/work" "$work/expected" || result=DIFFERS
    echo "   run $r: apply ${applyTimes[-1]} s, cp ${cpTimes[-1]} s, ratio ${ratios[-1]}, peak $(mib "$kib") MiB, $result" >&2
    sync
  done
  rm -f "$work/floor" "$work/work"

  apply=$(printf '%s\n' "${applyTimes[@]}" | median)
  floor=$(printf '%s\n' "${cpTimes[@]}" | median)
  # Each run's ratio pairs an apply with the cp just before it, which cancels most of the
  # drift when the machine is busy; the table gives the median of those ratios.
  ratio=$(printf '%s\n' "${ratios[@]}" | median | awk '{ printf "%.2f", $1 }')
  speedGoal=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.3 ? "met" : "missed") }')
  memGoal=$(awk -v k="$peak" 'BEGIN { print (k <= 8192 ? "met" : "missed") }')
  rows+=("| $scale | $(mb "$target_bytes") | $(mb "$patch_bytes") | $writes | $(mb "$literal_bytes") | $apply | $floor | $ratio ($speedGoal) | $(mib "$peak") ($memGoal) | $result |")
done

echo
echo "selfpatch apply vs cp, warm page cache, median of $runs runs, $(nproc) cores, $(findmnt -no FSTYPE -T "$dir") at $dir"
echo
echo "| scale | target MB | patch MB | Writes | literal MB | apply s | cp s (floor) | apply/floor, median of runs (goal <= 1.3) | peak RSS MiB (goal <= 8) | result vs expected |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
if printf '%s\n' "${rows[@]}" | grep -q DIFFERS; then
  echo "apply_bench: the applier's result differs from the expected file" >&2
  exit 1
fi
