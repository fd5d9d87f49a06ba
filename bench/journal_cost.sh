#!/usr/bin/env bash
# What the resume journal costs on real pairs: for each pair of make-pairs.sh, the shipped plain
# program (journal with syncs) against the same apply through the library with no journal, and
# against dd conv=fsync writing as many bytes as the journal took; the fsyncs of each, counted by
# strace. One table, side by side in one run; nothing here is a test.
#
# The syncs' allowance: one per 32 MiB of the file, plus what a run of any size takes: the folder
# when the journal is made and after it is removed, the target at the end (3), and two per
# window (the journal's, the target's) for the windows that the log's halves bound rather than the
# 64 MiB a window may write. The log is half the file, so its halves hold a quarter of it, and a
# patch that shifts the whole file copies about all of it: up to 4 such windows, 8 syncs.
#
# usage: bench/journal_cost.sh [PAIR...]   (default: every pair under PAIRS)
#        PAIRS      folder of the pairs (default /tmp/selfpatch-pairs), each PAIR/{old,new}
#        BENCH_DIR  scratch folder (default /tmp/selfpatch-journal-bench)
#        BUILD_DIR  build folder (default build-bench/ in the repository)
#        JOBS       build and diff threads (default 4)
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
pairs=${PAIRS:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-journal-bench}
build=${BUILD_DIR:-$repo/build-bench}
jobs=${JOBS:-4}
names=("$@")
[[ ${#names[@]} -eq 0 ]] && names=(libcrypto libmergedlo office-data firefox-tree)

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_BENCH=ON \
  -DSELFPATCH_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target selfpatch bench_apply patchmaker >/dev/null
mkdir -p "$dir"

# timed CMD... -> wall seconds of CMD, after a sync so that earlier write-back is not billed
timed() {
  sync
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}
# syncs CMD... -> fsync + fdatasync calls of CMD
syncs() {
  strace -f -c -e trace=fsync,fdatasync -o "$dir/strace.txt" "$@" >/dev/null 2>&1
  awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$dir/strace.txt"
}
# journalBytes CMD... -> bytes CMD writes to its journal; a file per thread (-ff), so that a call
# another thread's event interrupts is not split over two lines
journalBytes() {
  rm -f "$dir"/writes.*
  strace -ff -y -e trace=pwrite64,write -o "$dir/writes" "$@" >/dev/null 2>&1
  cat "$dir"/writes.* |
    awk '/update-in-progress>/ && /= [0-9]+$/ { n += $NF } END { print n + 0 }'
  rm -f "$dir"/writes.*
}

printf '| pair | new MB | shipped s | no journal s | journal MB | dd conv=fsync of it s | shipped / (no journal + dd) | syncs shipped | syncs no journal | syncs goal (1 per 32 MiB + 11) |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for name in "${names[@]}"; do
  old=$pairs/$name/old new=$pairs/$name/new
  # The raw patch is made once; the plain program is the applier as built now with it behind.
  raw=$dir/$name.raw prog=$dir/$name.program
  [[ -s $raw ]] || "$build/maker/patchmaker" create -q -j "$jobs" --raw -o "$raw" "$old" "$new"
  cat "$build/selfpatch" "$raw" >"$prog"
  chmod +x "$prog"
  t=$dir/target
  cp "$old" "$t"
  shipped=$(timed "$prog" "$t")
  cmp -s "$t" "$new" || { echo "journal_cost: $name: wrong result" >&2; exit 1; }
  cp "$old" "$t"
  none=$(timed "$build/bench/bench_apply" --no-journal "$prog" "$t")
  cp "$old" "$t"
  syncsShipped=$(syncs "$prog" "$t")
  cp "$old" "$t"
  syncsNone=$(syncs "$build/bench/bench_apply" --no-journal "$prog" "$t")
  cp "$old" "$t"
  bytes=$(journalBytes "$prog" "$t")
  mib=$(((bytes + 1048575) / 1048576))
  ddSecs=$(timed dd if=/dev/zero of="$dir/dd" bs=1M count="$mib" conv=fsync status=none)
  rm -f "$dir/dd" "$t"
  size=$(stat -c %s "$new")
  awk -v n="$name" -v s="$size" -v a="$shipped" -v b="$none" -v j="$bytes" -v d="$ddSecs" \
    -v y="$syncsShipped" -v z="$syncsNone" 'BEGIN {
      printf "| %s | %.1f | %.2f | %.2f | %.1f | %.2f | %.2f | %d | %d | %d |\n",
        n, s / 1e6, a, b, j / 1e6, d, a / (b + d), y, z, int(s / 33554432) + 11 }'
done
