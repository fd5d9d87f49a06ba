#!/usr/bin/env bash
# What near matches sent as Diffs save: for each pair, the patch of --format 1.0 and of 1.1.0
# side by side (raw, xz -9 of the raw patch, the compressed program's container), the create
# time and peak memory of each, the apply of each, and the peers' patches, in one run. Not a
# test and not part of CI.
#
# usage: bench/near_match_sizes.sh [PAIR ...]   (default: libcrypto libmergedlo office-data)
# env:   PAIRS_ROOT  pairs made by make-pairs.sh (default /tmp/selfpatch-pairs)
#        BENCH_DIR   work folder (default /tmp/selfpatch-near-match)
#        BUILD_DIR   build with patchmaker and selfpatch (default build/ of the repository)
#        PEERS=0     leave the peers out (bsdiff, zstd -19 --long=31 --patch-from, xdelta3 -9)
#        THREADS     patchmaker -j (default 4)
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-near-match}
build=${BUILD_DIR:-$repo/build}
peers=${PEERS:-1}
threads=${THREADS:-4}
maker=$build/maker/patchmaker
applier=$build/selfpatch
mkdir -p "$dir"
[[ $# -gt 0 ]] || set -- libcrypto libmergedlo office-data

# timed OUT CMD...: runs CMD under /usr/bin/time -v; "seconds KiB" of it into $timed.
timed() {
  local out=$1
  shift
  /usr/bin/time -v -o "$out.time" "$@" >"$out.log" 2>&1
  timed="$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; printf "%.2f", s }
    ' "$out.time") $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out.time")"
}

container() { "$maker" inspect "$1" | awk '/^compressed length:/ { print $3 }'; }

printf '| pair | format | raw | xz -9 of raw | container | create s | create MiB | apply s | apply MiB |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
peer_rows=()
for pair in "$@"; do
  old=$pairs_root/$pair/old
  new=$pairs_root/$pair/new
  [[ -f $old && -f $new ]] || { echo "no pair $pair in $pairs_root" >&2; continue; }
  for format in 1.0 1.1; do
    w=$dir/$pair-$format
    "$maker" create -q -f -j "$threads" --format "$format" --raw "$old" "$new" -o "$w.raw"
    raw=$(stat -c %s "$w.raw")
    xzed=$(xz -9 -T1 -c "$w.raw" | wc -c)
    sync
    timed "$w.create" "$maker" create -q -f -j "$threads" --format "$format" \
      --applier "$applier" "$old" "$new" -o "$w.prog"
    read -r cs ck <<<"$timed"
    cp --reflink=never "$old" "$w.target"
    sync
    timed "$w.apply" "$w.prog" "$w.target"
    read -r as ak <<<"$timed"
    cmp -s "$w.target" "$new" || { echo "$pair $format: the apply did not give NEW" >&2; exit 1; }
    rm -f "$w.target"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$pair" "$format" "$raw" "$xzed" \
      "$(container "$w.prog")" "$cs" "$((ck / 1024))" "$as" "$((ak / 1024))"
  done
  if ((peers)); then
    w=$dir/$pair
    timed "$w.bsdiff" bsdiff "$old" "$new" "$w.bsdiff.patch"
    read -r bs bk <<<"$timed"
    timed "$w.zstd" zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$w.zst"
    read -r zs zk <<<"$timed"
    timed "$w.xdelta" xdelta3 -9 -f -e -s "$old" "$new" "$w.xd3"
    read -r xs xk <<<"$timed"
    peer_rows+=("$(printf '| %s | %s (%s s, %s MiB) | %s (%s s, %s MiB) | %s (%s s, %s MiB) |' \
      "$pair" "$(stat -c %s "$w.bsdiff.patch")" "$bs" "$((bk / 1024))" \
      "$(stat -c %s "$w.zst")" "$zs" "$((zk / 1024))" "$(stat -c %s "$w.xd3")" "$xs" "$((xk / 1024))")")
  fi
done
if ((${#peer_rows[@]})); then
  printf '\n| pair | bsdiff | zstd -19 --long=31 --patch-from | xdelta3 -9 |\n|---|---|---|---|\n'
  printf '%s\n' "${peer_rows[@]}"
fi
