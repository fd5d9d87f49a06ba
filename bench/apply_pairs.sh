#!/usr/bin/env bash
# The apply alone, selfpatch against the peers' appliers on real file pairs: one run of each
# side by side per pair, every result synced before the clock stops, as ratios to the fastest
# peer and to the cp floor, with the peak memory. Not a test and not part of CI.
#
# usage: bench/apply_pairs.sh [PAIR ...]   (default: every folder of $PAIRS_ROOT with old and new)
# env:   PAIRS_ROOT  pairs made by make-pairs.sh (default /tmp/selfpatch-pairs)
#        BENCH_DIR   work folder (default /tmp/selfpatch-apply-pairs); the patches stay there and
#                    are made again only when older than the pair (xdelta3 takes minutes)
#        BUILD_DIR   build folder (default build-bench/ in the repository)
#        BSDIFF_MAX  largest OLD given to bsdiff, in bytes (default 20000000: bsdiff takes minutes
#                    beyond)
#
# Rows: xdelta3 -d of an `-e -9 -S none` patch, zstd -d --patch-from of a `-3 --long=31` one,
# bspatch; ours through the library without the journal (`bench_apply --no-journal`: the apply
# itself), then the plain program as shipped (journal with syncs). Each timed run of ours works
# on a fresh copy of OLD made before the clock starts.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-apply-pairs}
build=${BUILD_DIR:-$repo/build-bench}
bsdiff_max=${BSDIFF_MAX:-20000000}
log() { printf '[apply_pairs] %s\n' "$*" >&2; }

for tool in xdelta3 zstd bsdiff bspatch /usr/bin/time; do
  command -v "$tool" >/dev/null || { log "missing $tool (apt-get install xdelta3 zstd bsdiff time)"; exit 1; }
done
mkdir -p "$dir"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_BENCH=ON \
  -DSELFPATCH_TESTS=OFF >"$dir/build.log" 2>&1
cmake --build "$build" -j4 --target selfpatch patchmaker bench_apply >>"$dir/build.log" 2>&1
maker=$(find "$build" -name patchmaker -type f -perm -u+x | head -n1)
bench_apply=$build/bench/bench_apply

# timed LABEL CMD... -> $secs (wall, to the result synced by CMD) and $mib (peak RSS)
timed() {
  local label=$1 t0 t1
  shift
  sync
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$work/$label.time" "$@" >"$work/$label.out" 2>&1 ||
    { log "$label failed: $*"; tail -n 3 "$work/$label.out" >&2; return 1; }
  t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  mib=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/$label.time")
}
# fresh PATH: a patch older than the pair is made again
fresh() { [[ -s $1 && $1 -nt $old && $1 -nt $new ]]; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

wanted=("$@")
if ((${#wanted[@]} == 0)); then
  for d in "$pairs_root"/*/; do [[ -s $d/old && -s $d/new ]] && wanted+=("$(basename "$d")"); done
fi
echo "# The apply alone against the peers ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, warm cache)"
for pair in "${wanted[@]}"; do
  old=$pairs_root/$pair/old new=$pairs_root/$pair/new work=$dir/$pair
  [[ -s $old && -s $new ]] || { log "no pair $pair"; continue; }
  mkdir -p "$work"
  log "$pair: making the patches that are missing"
  fresh "$work/xd.vcdiff" || xdelta3 -e -9 -S none -B 536870912 -f -s "$old" "$new" "$work/xd.vcdiff"
  fresh "$work/zstd3.zst" || zstd -q -f -3 --long=31 --patch-from="$old" "$new" -o "$work/zstd3.zst"
  size=$(stat -c %s "$old")
  if ((size < bsdiff_max)); then fresh "$work/bsdiff.patch" || bsdiff "$old" "$new" "$work/bsdiff.patch"; fi
  fresh "$work/ours.raw" || "$maker" create -q "$old" "$new" -o "$work/ours.raw" --raw >/dev/null
  cat "$build/selfpatch" "$work/ours.raw" >"$work/ours.prog"
  chmod +x "$work/ours.prog"

  rows=() fastest=""
  peer() {  # peer NAME CMD... (the output goes to $work/out)
    local name=$1
    shift
    rm -f "$work/out"
    if timed "$name" bash -c '"$@" && sync "'"$work/out"'"' _ "$@"; then
      local result=DIFFERS
      cmp -s "$work/out" "$new" && result=equal
      rows+=("$name|$secs|$mib|$result")
      if [[ -z $fastest ]] || awk -v a="$secs" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then
        fastest=$secs
      fi
    fi
    rm -f "$work/out"
  }
  peer "xdelta3 -d" xdelta3 -d -B 536870912 -f -s "$old" "$work/xd.vcdiff" "$work/out"
  peer "zstd -d --patch-from" zstd -q -d -f --long=31 --patch-from="$old" "$work/zstd3.zst" -o "$work/out"
  [[ -s $work/bsdiff.patch ]] && peer bspatch bspatch "$old" "$work/out" "$work/bsdiff.patch"
  ours() {  # ours NAME CMD... (CMD works on $work/target)
    local name=$1
    shift
    cp --reflink=never "$old" "$work/target"
    if timed "$name" bash -c '"$@" >/dev/null && sync "'"$work/target"'"' _ "$@"; then
      local result=DIFFERS
      cmp -s "$work/target" "$new" && result=equal
      rows+=("$name|$secs|$mib|$result")
    fi
    rm -f "$work/target"
  }
  ours "selfpatch, no journal" "$bench_apply" --no-journal "$work/ours.prog" "$work/target"
  ours "selfpatch as shipped" "$work/ours.prog" "$work/target"
  timed floor.cp cp --reflink=never "$old" "$work/floor" && cp_s=$secs && rows+=("cp (floor)|$secs|$mib|")
  rm -f "$work/floor"
  timed floor.dd dd if="$old" of="$work/floor" bs=1M conv=fsync status=none &&
    rows+=("dd bs=1M conv=fsync|$secs|$mib|")
  rm -f "$work/floor"

  echo
  echo "## $pair: old $size bytes, new $(stat -c %s "$new") bytes"
  echo
  echo "| apply | s | x fastest peer | x cp | peak MiB | result |"
  echo "|---|---|---|---|---|---|"
  for r in "${rows[@]}"; do
    IFS='|' read -r name s m result <<<"$r"
    echo "| $name | $s | $(ratio "$s" "${fastest:-0}") | $(ratio "$s" "${cp_s:-0}") | $m | $result |"
  done
done
