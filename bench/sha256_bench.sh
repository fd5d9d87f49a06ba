#!/usr/bin/env bash
# SHA-256 rate of the applier: the Linux build, selfpatch.exe under Wine (libcrypto with
# OpenSSL's x86 assembly) and selfpatch.exe on the portable C libcrypto (no-asm), side by side in
# one run. Not a test: prints a table, asserts no time.
#
# usage: bench/sha256_bench.sh [MIB]      (default 512: the size of the hashed file)
# env:   BENCH_DIR  work folder (default /tmp/selfpatch-sha256)
#        RUNS       timed runs of each program, the median is reported (default 5)
#
# The patch holds one head Check over the whole file, which already has the new content: a run
# reads and hashes the file once, says "already patched" and stops. A second run on a missing
# file stops at once; its time (the start-up of the process, and of Wine) is taken off. Needs
# the toolchain and Wine that scripts/test-win32.sh installs.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=${BENCH_DIR:-/tmp/selfpatch-sha256}
runs=${RUNS:-5}
mib=${1:-512}
jobs=$(nproc)
log() { echo "sha256_bench: $*" >&2; }

for tool in wine i686-w64-mingw32-g++-win32 python3; do
  command -v "$tool" >/dev/null || { log "$tool is missing: run scripts/test-win32.sh once"; exit 1; }
done
mkdir -p "$dir"

# The three appliers. The Windows ones are built in trees of their own, with box_watch (the
# helper that dismisses the outcome box).
cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_BENCH=ON \
  -DSELFPATCH_TESTS=OFF >/dev/null
cmake --build "$repo/build-bench" -j "$jobs" --target selfpatch >/dev/null
asm_lib=$("$repo/scripts/build-openssl-mingw.sh" | tail -n1)
portable_lib=$("$repo/scripts/build-openssl-mingw.sh" --portable | tail -n1)
build_win32() {  # TREE LIBCRYPTO
  SELFPATCH_OPENSSL_MINGW=$2 cmake -S "$repo" -B "$1" \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DSELFPATCH_MAKER=OFF >/dev/null
  SELFPATCH_OPENSSL_MINGW=$2 cmake --build "$1" -j "$jobs" --target selfpatch box_watch >/dev/null
}
build_win32 "$repo/build-bench-win32" "$asm_lib"
build_win32 "$repo/build-bench-win32-portable" "$portable_lib"
box_watch=$repo/build-bench-win32/tests/win/box_watch.exe

# The file and the patch: header, Check(0, whole file, its digest), End, footer.
bytes=$((mib * 1024 * 1024))
target=$dir/target-$mib
if [[ ! -f $target || $(stat -c %s "$target") -ne $bytes ]]; then
  log "writing $mib MiB of random bytes to $target"
  head -c "$bytes" /dev/urandom >"$target.tmp"
  mv "$target.tmp" "$target"
fi
digest=$(sha256sum "$target" | cut -c1-64)
python3 - "$dir/patch" "$bytes" "$digest" <<'PY'
import struct, sys
path, length, digest = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
body = b"\x01" + struct.pack("<qq", 0, length) + digest + b"\x00"
total = 16 + len(body) + 8
header = struct.pack("<I4Bq", 0x00535033, 1, 0, 0, 0, total - 8)
open(path, "wb").write(header + body + struct.pack("<q", total))
PY
cat "$repo/build-bench/selfpatch" "$dir/patch" >"$dir/linux"
cat "$repo/build-bench-win32/selfpatch.exe" "$dir/patch" >"$dir/asm.exe"
cat "$repo/build-bench-win32-portable/selfpatch.exe" "$dir/patch" >"$dir/portable.exe"
chmod +x "$dir/linux" "$dir/asm.exe" "$dir/portable.exe"

source "$repo/scripts/wine-prefix.sh"
trap wine_prefix_stop EXIT
wine_prefix_start
export SELFPATCH_BOX_WATCH=$box_watch

# run NAME FILE -> wall seconds of one run of program NAME on FILE; checks its exit code.
run() {
  local name=$1 file=$2 want=0 code t0 t1
  [[ -e $file ]] || want=1
  t0=$EPOCHREALTIME
  if [[ $name == linux ]]; then
    "$dir/linux" "$file" >"$dir/out" 2>&1 && code=0 || code=$?
  else
    "$repo/tests/win/wine_runner.sh" "$dir/$name.exe" "$file" >"$dir/out" 2>&1 && code=0 || code=$?
  fi
  t1=$EPOCHREALTIME
  if ((code != want)); then
    log "$name on $file: exit code $code, expected $want"
    cat "$dir/out" >&2
    exit 1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

names=(linux asm portable)
declare -A full empty
for name in "${names[@]}"; do run "$name" "$target" >/dev/null; done  # warm the page cache
for ((r = 1; r <= runs; r++)); do
  # Interleaved, so that drift of a busy machine falls on all three alike.
  for name in "${names[@]}"; do
    full[$name]+="$(run "$name" "$target") "
    empty[$name]+="$(run "$name" "$dir/missing") "
  done
  log "run $r of $runs done"
done

declare -A hash
echo
echo "SHA-256 of $mib MiB through the applier's head Check, warm page cache, median of $runs runs,"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo
echo "| applier | run s | start-up s (missing file) | hashing s | MB/s | hashing time / Linux's |"
echo "|---|---|---|---|---|---|"
for name in "${names[@]}"; do
  f=$(tr ' ' '\n' <<<"${full[$name]}" | sed '/^$/d' | median)
  e=$(tr ' ' '\n' <<<"${empty[$name]}" | sed '/^$/d' | median)
  hash[$name]=$(awk -v f="$f" -v e="$e" 'BEGIN { printf "%.3f", f - e }')
  rate=$(awk -v b="$bytes" -v h="${hash[$name]}" 'BEGIN { printf "%.0f", b / h / 1e6 }')
  ratio=$(awk -v h="${hash[$name]}" -v l="${hash[linux]}" 'BEGIN { printf "%.2f", h / l }')
  case $name in
    linux) label="Linux build (system libcrypto)" ;;
    asm) label="selfpatch.exe under Wine, x86 assembly" ;;
    portable) label="selfpatch.exe under Wine, portable C (no-asm)" ;;
  esac
  echo "| $label | $f | $e | ${hash[$name]} | $rate | $ratio |"
done
echo
awk -v a="${hash[asm]}" -v l="${hash[linux]}" -v p="${hash[portable]}" 'BEGIN {
  printf "Goal: Windows hashing time within 1.3x of Linux: %.2fx, %s.\n", a / l, (a / l <= 1.3 ? "met" : "missed")
  printf "Assembly against portable C: %.1fx faster; %s\n", p / a,
    (p / a >= 2 ? "the fast path is taken at run time." : "NOT clearly faster: the fast path may not be taken.")
}'
