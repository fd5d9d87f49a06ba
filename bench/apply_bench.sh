#!/usr/bin/env bash
# Apply speed and memory of selfpatch on a patch shaped like the release one (three Moves that
# shift almost the whole file, ~500,000 small Writes per 0.9 GB), without and with the extension
# block (the old file checked whole before, the new file after, the result synced, and the resume
# journal), against `cp` of the same target (the page-cache floor) and `dd bs=1M conv=fsync` (the
# durable floor) on the same disk in the same run. The journal is measured three ways: with syncs
# (the shipped program, whose default that is), without syncs and not kept at all (bench_apply
# --no-syncs / --no-journal, the same engine through the library; the program itself takes no
# options). Not a test: prints a table, asserts nothing.
#
# usage: bench/apply_bench.sh [SCALE ...]     (default 0.25; 1 = a 0.9 GB target)
# env:   BENCH_DIR  work folder, on the disk to measure (default /tmp/selfpatch-bench)
#        RUNS       timed runs per scale, the median is reported (default 5)
#        BUILD_DIR  build folder (default build-bench/ in the repository)
#
# The page cache is warm for every side (dropping it needs root): the target was just written
# by the generator. cp does not sync; dd and the applier (with or without the block) do. `sync`
# runs between timed steps so that one step's write-back does not land in the next one's time.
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
cmake --build "$build" -j "$(nproc)" --target selfpatch make_shaped_patch bench_apply >/dev/null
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
  cat "$applier" "$work/patch-block" >"$work/prog-block"
  chmod +x "$work/prog" "$work/prog-block"

  plainTimes=() blockTimes=() nosyncTimes=() nojournalTimes=() cpTimes=() ddTimes=() ratios=()
  checkRatios=() ddRatios=() cpRatios=() journalRatios=()
  peak=0 result=equal
  for ((r = 1; r <= runs; r++)); do
    rm -f "$work/floor" "$work"/work*
    for kind in plain block nosync nojournal; do
      cp --reflink=never "$work/target" "$work/work-$kind"
    done
    sync
    measure cp cp --reflink=never "$work/target" "$work/floor"
    cpTimes+=("$secs")
    rm -f "$work/floor"
    sync
    measure dd dd if="$work/target" of="$work/floor" bs=1M conv=fsync status=none
    ddTimes+=("$secs")
    sync
    for kind in plain block nosync nojournal; do
      work_file=$work/work-$kind
      case $kind in
        plain) cmd=("$work/prog" "$work_file") ;;
        block) cmd=("$work/prog-block" "$work_file") ;;
        nosync) cmd=("$build/bench/bench_apply" --no-syncs "$work/prog-block" "$work_file") ;;
        nojournal) cmd=("$build/bench/bench_apply" --no-journal "$work/prog-block" "$work_file") ;;
      esac
      measure apply "${cmd[@]}" >"$work/apply.out" 2>"$work/apply.err" || {
        cat "$work/apply.out" "$work/apply.err" >&2
        exit 1
      }
      case $kind in
        plain) plainTimes+=("$secs") ;;
        block) blockTimes+=("$secs") ;;
        nosync) nosyncTimes+=("$secs") ;;
        nojournal) nojournalTimes+=("$secs") ;;
      esac
      ls "$work"/*.update-in-progress >/dev/null 2>&1 && result="JOURNAL LEFT"
      ((kib > peak)) && peak=$kib
      cmp -s "$work_file" "$work/expected" || result=DIFFERS
      sync
    done
    # Both whole-file checks and the patch digest: the block's run without a journal minus the
    # plain one (both sync the result). The journal's own cost: with it (no syncs) minus without.
    ratios+=("$(awk -v a="${plainTimes[-1]}" -v c="${cpTimes[-1]}" 'BEGIN { printf "%.3f", a / c }')")
    checkRatios+=("$(awk -v b="${nojournalTimes[-1]}" -v a="${plainTimes[-1]}" -v c="${cpTimes[-1]}" 'BEGIN { printf "%.3f", (b - a) / c }')")
    journalRatios+=("$(awk -v b="${nosyncTimes[-1]}" -v a="${nojournalTimes[-1]}" -v c="${cpTimes[-1]}" 'BEGIN { printf "%.3f", (b - a) / c }')")
    ddRatios+=("$(awk -v b="${blockTimes[-1]}" -v d="${ddTimes[-1]}" 'BEGIN { printf "%.3f", b / d }')")
    cpRatios+=("$(awk -v b="${nosyncTimes[-1]}" -v c="${cpTimes[-1]}" 'BEGIN { printf "%.3f", b / c }')")
    echo "   run $r: apply ${plainTimes[-1]} s, with block and journal ${blockTimes[-1]} s (no journal syncs ${nosyncTimes[-1]} s, no journal ${nojournalTimes[-1]} s), cp ${cpTimes[-1]} s, dd fsync ${ddTimes[-1]} s, peak $(mib "$kib") MiB, $result" >&2
  done
  rm -f "$work/floor" "$work"/work*

  med() { printf '%s\n' "$@" | median; }
  plain=$(med "${plainTimes[@]}") block=$(med "${blockTimes[@]}") nosync=$(med "${nosyncTimes[@]}")
  nojournal=$(med "${nojournalTimes[@]}")
  floor=$(med "${cpTimes[@]}") durable=$(med "${ddTimes[@]}")
  ratio=$(med "${ratios[@]}" | awk '{ printf "%.2f", $1 }')
  checks=$(med "${checkRatios[@]}" | awk '{ printf "%.2f", $1 }')
  synced=$(med "${ddRatios[@]}" | awk '{ printf "%.2f", $1 }')
  unsynced=$(med "${cpRatios[@]}" | awk '{ printf "%.2f", $1 }')
  journalCost=$(med "${journalRatios[@]}" | awk '{ printf "%.2f", $1 }')
  goal() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "met" : "missed") }'; }
  memGoal=$(awk -v k="$peak" 'BEGIN { print (k <= 8192 ? "met" : "missed") }')
  rows+=("| $scale | $(mb "$target_bytes") | $(mb "$patch_bytes") | $writes | $plain | $nojournal | $nosync | $block | $floor | $durable | $ratio | $checks ($(goal "$checks" 0.5)) | $synced ($(goal "$synced" 2.5)) | $unsynced ($(goal "$unsynced" 1.3)) | $journalCost | $(mib "$peak") ($memGoal) | $result |")
done

# SHA-256 on one core, through the libcrypto the applier links: the checks' cost per byte.
hashRate=$(openssl speed -bytes 262144 -seconds 1 sha256 2>/dev/null |
  awk '/^sha256/ { v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 / 1e6 }')

echo
echo "selfpatch apply vs cp and dd conv=fsync, warm page cache, median of $runs runs, $(nproc) cores, $(findmnt -no FSTYPE -T "$dir") at $dir; SHA-256 ${hashRate:-?} MB/s per core"
echo
echo "| scale | target MB | patch MB | Writes | apply s (no block) | block, no journal s | block, journal without syncs s | block, journal with syncs s (the program) | cp s (floor) | dd fsync s (durable floor) | apply/cp | checks/cp (goal <= 0.5) | journal with syncs/dd (goal <= 2.5) | journal without syncs/cp (goal <= 1.3) | the journal without syncs alone/cp | peak RSS MiB (goal <= 8) | result vs expected |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
# 128,000 one-byte head Checks that do not match (a 6.3 MB patch): the time to refuse, which grew
# with the square of the count while every Check re-sorted the list of regions.
work=$dir/checks
mkdir -p "$work"
"$build/bench/make_shaped_patch" --many-checks 128000 "$work" >/dev/null
cat "$applier" "$work/checks-patch" >"$work/prog"
chmod +x "$work/prog"
t0=$EPOCHREALTIME
"$work/prog" "$work/checks-target" >"$work/out" 2>/dev/null && echo "apply_bench: the checks patch applied" >&2
t1=$EPOCHREALTIME
echo
echo "128,000 one-byte head Checks, none matching: refused in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') s ($(head -c 60 "$work/out" | tr -d '\n'))"

if printf '%s\n' "${rows[@]}" | grep -Eq 'DIFFERS|JOURNAL LEFT'; then
  echo "apply_bench: the applier's result differs from the expected file" >&2
  exit 1
fi
