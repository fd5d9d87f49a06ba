#!/usr/bin/env bash
# selfpatch.exe under Wine against the Linux build, applying the same patchmaker patch of one
# pair in place, one run after the other, interleaved RUNS times: wall time to a synced result,
# Wine's start-up (the program stopping at once on a missing file) taken off, and the peak
# memory the run adds to that start-up. Not a test and not part of CI. Given several appliers
# (a change's before and after: selfpatch.exe builds, and Linux ones, which are files not named
# .exe), it runs each in the same interleaved loop; every .exe is set against the tree's Linux
# build.
#
# usage: bench/wine_apply.sh [PAIR [APPLIER ...]]   (default firefox-tree and build-win32's
#        selfpatch.exe; pairs made by make-pairs.sh)
# env:   PAIRS_ROOT (default /tmp/selfpatch-pairs), BENCH_DIR (default /tmp/selfpatch-wine-apply),
#        RUNS (default 3). Needs build-win32/ from scripts/test-win32.sh.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
pair=${1:-firefox-tree}
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-wine-apply}
runs=${RUNS:-3}
old=$pairs_root/$pair/old new=$pairs_root/$pair/new
exes=("${@:2}")
((${#exes[@]})) || exes=("$repo/build-win32/selfpatch.exe")
box_watch=$repo/build-win32/tests/win/box_watch.exe
for f in "$old" "$new" "${exes[@]}" "$box_watch"; do
  [[ -e $f ]] || { echo "wine_apply: $f is missing" >&2; exit 1; }
done
cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_BENCH=ON \
  -DSELFPATCH_TESTS=OFF >/dev/null
cmake --build "$repo/build-bench" -j 4 --target selfpatch patchmaker >/dev/null
mkdir -p "$dir"
maker=$(find "$repo/build-bench" -name patchmaker -type f -perm -u+x | head -n1)
[[ -s $dir/$pair.raw && $dir/$pair.raw -nt $new ]] || "$maker" create --force "$old" "$new" -o "$dir/$pair.raw" --raw >/dev/null
cat "$repo/build-bench/selfpatch" "$dir/$pair.raw" >"$dir/linux" && chmod +x "$dir/linux"
names=(linux)
for i in "${!exes[@]}"; do
  if [[ ${exes[i]} == *.exe ]]; then
    cat "${exes[i]}" "$dir/$pair.raw" >"$dir/win$i.exe"
    names+=("win$i")
  else
    cat "${exes[i]}" "$dir/$pair.raw" >"$dir/lin$i" && chmod +x "$dir/lin$i"
    names+=("lin$i")
  fi
done

source "$repo/scripts/wine-prefix.sh"
trap wine_prefix_stop EXIT
wine_prefix_start
export SELFPATCH_BOX_WATCH=$box_watch

# run NAME FILE -> "seconds KiB" of one run; the result must be NEW when FILE exists
run() {
  local name=$1 file=$2 t0 t1
  t0=$EPOCHREALTIME
  if [[ $name != win* ]]; then
    /usr/bin/time -f %M -o "$dir/time" "$dir/$name" "$file" >"$dir/out" 2>&1 || true
  else
    /usr/bin/time -f %M -o "$dir/time" "$repo/tests/win/wine_runner.sh" "$dir/$name.exe" "$file" \
      >"$dir/out" 2>&1 || true
  fi
  t1=$EPOCHREALTIME
  if [[ -e $file ]] && ! cmp -s "$file" "$new"; then
    echo "wine_apply: $name did not make the new file" >&2
    cat "$dir/out" >&2
    exit 1
  fi
  awk -v a="$t0" -v b="$t1" -v k="$(tail -n1 "$dir/time")" 'BEGIN { printf "%.3f %d\n", b - a, k }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A full empty kib net
for ((r = 1; r <= runs; r++)); do
  for name in "${names[@]}"; do
    cp --reflink=never "$old" "$dir/target" && sync
    read -r s k < <(run "$name" "$dir/target")
    full[$name]+="$s " && ((k > ${kib[$name]:-0})) && kib[$name]=$k
    read -r s k < <(run "$name" "$dir/missing")
    empty[$name]+="$s " && kib[$name-empty]=$k
  done
  echo "wine_apply: run $r of $runs done" >&2
done
rm -f "$dir/target"

echo "$pair, in place, synced, warm page cache, median of $runs runs, $(nproc) cores"
echo
echo "| applier | run s | start-up s (missing file) | run - start-up s | peak KiB | start-up peak KiB | added MiB |"
echo "|---|---|---|---|---|---|---|"
for name in "${names[@]}"; do
  f=$(printf '%s\n' ${full[$name]} | median) e=$(printf '%s\n' ${empty[$name]} | median)
  net[$name]=$(awk -v a="$f" -v b="$e" 'BEGIN { printf "%.3f", a - b }')
  label="Linux build of the tree"
  [[ $name == lin[0-9]* ]] && label="${exes[${name#lin}]} (Linux)"
  [[ $name == win* ]] && label="${exes[${name#win}]} under Wine"
  echo "| $label | $f | $e | ${net[$name]} | ${kib[$name]} | ${kib[$name-empty]} | $(awk -v a="${kib[$name]}" -v b="${kib[$name-empty]}" 'BEGIN { printf "%.1f", (a - b) / 1024 }') |"
done
echo
for i in "${!exes[@]}"; do
  [[ ${exes[i]} == *.exe ]] || continue
  awk -v w="${net[win$i]}" -v l="${net[linux]}" -v e="${exes[i]}" \
    'BEGIN { r = w / l; printf "%s: Wine / Linux, start-up off: %.2f (goal <= 2: %s)\n", e, r, r <= 2 ? "met" : "missed" }'
done
