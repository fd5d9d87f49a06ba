#!/usr/bin/env bash
# selfpatch against the delta tools people use today, on real file pairs: one run per pair,
# every tool side by side, one markdown table per pair and the goals marked met or missed.
# Not a test and not part of CI.
#
# usage: bench/compare.sh [PAIR ...]    (default: every folder of $PAIRS_ROOT with old and new)
# env:   PAIRS_ROOT  pairs made by make-pairs.sh (default /tmp/selfpatch-pairs); made here when
#                    the folder is missing
#        BENCH_DIR   work folder (default /tmp/selfpatch-compare); patches and results stay there
#        BUILD_DIR   build folder (default build-bench/ in the repository)
#        BSDIFF_MAX  largest OLD given to bsdiff, in bytes (default 100000000)
#        REUSE_CREATE=1  keep a peer's patch and create figures from an earlier run in BENCH_DIR
#                    when they are newer than the pair (the slow part: zstd -19 and xdelta3 take
#                    minutes on the large pairs); its apply is still run and compared
#
# Page cache warm, as a user's machine would be right after the download; no root needed
# except to install missing peers with apt.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "$0")/.." && pwd)
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
dir=${BENCH_DIR:-/tmp/selfpatch-compare}
build=${BUILD_DIR:-$repo/build-bench}
bsdiff_max=${BSDIFF_MAX:-100000000}
log() { printf '[compare] %s\n' "$*" >&2; }

# Peers and measuring tools, from Debian's archive.
need=()
for tool in xdelta3:xdelta3 zstd:zstd bsdiff:bsdiff bspatch:bsdiff xz:xz-utils \
  /usr/bin/time:time cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if ((${#need[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    log "missing (run as root or install): ${need[*]}"
    exit 1
  fi
  log "installing ${need[*]}"
  apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >&2
fi

if [[ ! -d $pairs_root ]]; then
  script=$repo/../shared/corpus/make-pairs.sh
  [[ -x $script ]] || script=$repo/scripts/make-pairs.sh
  log "making pairs with $script"
  PAIRS_ROOT=$pairs_root "$script" >&2
fi

mkdir -p "$dir"

# Ours: the applier always, the maker when the tree has it.
have_maker=0
[[ -f $repo/maker/CMakeLists.txt ]] && have_maker=1
targets=(selfpatch)
((have_maker)) && targets+=(patchmaker)
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_BENCH=ON \
  -DSELFPATCH_TESTS=OFF && cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"; } \
  >"$dir.build.log" 2>&1; then
  log "the build failed (see $dir.build.log); measuring the peers only"
  have_maker=0
fi
applier=$build/selfpatch
maker=$(find "$build" -name patchmaker -type f -perm -u+x 2>/dev/null | head -n1)
[[ -n $maker && -x $applier ]] || have_maker=0

# read_times FILE -> sets $secs (wall) and $kib (peak RSS) from a /usr/bin/time -v report;
# the wall time comes from FILE.secs (milliseconds) when measure() wrote one
read_times() {
  if [[ -s $1.secs ]]; then
    secs=$(<"$1.secs")
  else
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' "$1")
  fi
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$1")
}

# measure LABEL CMD... -> runs CMD under /usr/bin/time -v with stdout and stderr kept in
# $work/LABEL.out; sets $secs and $kib. Returns CMD's failure.
measure() {
  local label=$1 rc=0 t0 t1
  shift
  sync
  rm -f "$work/$label.time.secs"
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$work/$label.time" "$@" >"$work/$label.out" 2>&1 || rc=$?
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >"$work/$label.time.secs"
  read_times "$work/$label.time"
  if ((rc)); then
    log "$label failed ($rc): $*"
    tail -n 5 "$work/$label.out" >&2
  fi
  return $rc
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
verdict() { if le "$1" "$2"; then echo met; else echo missed; fi; }

# Per pair, for the goals: name -> create s, create KiB, bytes, apply s, apply KiB
declare -A C_S C_K SIZE A_S A_K
row() {  # row NAME RESULT
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "${C_S[$1]}" "$(mib "${C_K[$1]}")" \
    "${SIZE[$1]}" "$(awk -v s="${SIZE[$1]}" -v n="$new_bytes" 'BEGIN { printf "%.2f", 100 * s / n }')" \
    "${A_S[$1]}" "$(mib "${A_K[$1]}")" "$2"
}

# peer NAME PATCH "CREATE CMD" "APPLY CMD" (commands use $old $new $patch $out)
peer() {
  local name=$1 patch=$work/$2 out=$work/$2.out-file result
  rm -f "$out"
  local stamp=$work/$2.create.time  # zstd gives its output the mtime of its input
  if [[ ${REUSE_CREATE:-0} == 1 && -s $patch && $stamp -nt $old && $stamp -nt $new ]] &&
    grep -q "Exit status: 0" "$stamp" 2>/dev/null; then
    read_times "$work/$2.create.time"
    reused+=("$name")
  else
    rm -f "$patch"
    if ! measure "$2.create" bash -c "$3" _ "$old" "$new" "$patch" "$out"; then
      table+=("| $name | failed | | | | | | |")
      return
    fi
  fi
  C_S[$name]=$secs C_K[$name]=$kib SIZE[$name]=$(stat -c %s "$patch")
  # The time to a synced result, as ours gives it: the peer's output is synced before the clock
  # stops.
  if ! measure "$2.apply" bash -c "$4"' && sync -- "$4"' _ "$old" "$new" "$patch" "$out"; then
    A_S[$name]=failed A_K[$name]=0
    table+=("$(row "$name" "apply failed")")
    return
  fi
  A_S[$name]=$secs A_K[$name]=$kib
  cmp -s "$out" "$new" && result=equal || result=DIFFERS
  table+=("$(row "$name" "$result")")
  rm -f "$out"
}

wanted=("$@")
if ((${#wanted[@]} == 0)); then
  for d in "$pairs_root"/*/; do
    [[ -s $d/old && -s $d/new ]] && wanted+=("$(basename "$d")")
  done
fi

report=$dir/results.md
{
  echo "# selfpatch vs delta tools ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, warm cache)"
  echo
} >"$report"

for pair in "${wanted[@]}"; do
  old=$pairs_root/$pair/old new=$pairs_root/$pair/new work=$dir/$pair
  [[ -s $old && -s $new ]] || { log "no pair $pair in $pairs_root"; continue; }
  mkdir -p "$work"
  old_bytes=$(stat -c %s "$old") new_bytes=$(stat -c %s "$new")
  C_S=() C_K=() SIZE=() A_S=() A_K=() table=() reused=()
  log "$pair: old $old_bytes bytes, new $new_bytes bytes"

  peer "xdelta3 -9 -S none" xd-none.vcdiff \
    'xdelta3 -e -9 -S none -B 536870912 -f -s "$1" "$2" "$3"' \
    'xdelta3 -d -B 536870912 -f -s "$1" "$3" "$4"'
  peer "xdelta3 -9" xd9.vcdiff \
    'xdelta3 -e -9 -f -s "$1" "$2" "$3"' \
    'xdelta3 -d -f -s "$1" "$3" "$4"'
  peer "zstd -3" zstd3.zst \
    'zstd -q -f -3 --long=31 --patch-from="$1" "$2" -o "$3"' \
    'zstd -q -d -f --long=31 --patch-from="$1" "$3" -o "$4"'
  peer "zstd -19" zstd19.zst \
    'zstd -q -f -19 --long=31 --patch-from="$1" "$2" -o "$3"' \
    'zstd -q -d -f --long=31 --patch-from="$1" "$3" -o "$4"'
  if ((old_bytes < bsdiff_max)); then
    peer bsdiff bsdiff.patch 'bsdiff "$1" "$2" "$3"' 'bspatch "$1" "$4" "$3"'
  fi

  ours_note=""
  streams_note=""
  if ((have_maker)); then
    # Ours applies in place: the user's old file is copied first (not timed), then the applier
    # carrying the raw patch runs on the copy.
    rm -f "$work/ours.raw"
    if measure ours.create "$maker" create "$old" "$new" -o "$work/ours.raw" --raw; then
      C_S[selfpatch]=$secs C_K[selfpatch]=$kib SIZE[selfpatch]=$(stat -c %s "$work/ours.raw")
      maker_s=$secs maker_k=$kib
      measure ours.xz xz -9 -k -f -T1 "$work/ours.raw" || exit 1
      name="selfpatch + xz -9"
      C_S[$name]=$(awk -v a="$maker_s" -v b="$secs" 'BEGIN { printf "%.2f", a + b }')
      C_K[$name]=$((kib > maker_k ? kib : maker_k))
      SIZE[$name]=$(stat -c %s "$work/ours.raw.xz")
      cat "$applier" "$work/ours.raw" >"$work/ours.prog"
      chmod +x "$work/ours.prog"
      cp --reflink=never "$old" "$work/ours.target"
      if measure ours.apply "$work/ours.prog" "$work/ours.target"; then
        A_S[selfpatch]=$secs A_K[selfpatch]=$kib
        cmp -s "$work/ours.target" "$new" && result=equal || result=DIFFERS
      else
        A_S[selfpatch]=failed A_K[selfpatch]=0 result="apply failed"
      fi
      A_S[$name]="(raw)" A_K[$name]=0
      table+=("$(row selfpatch "$result")")
      table+=("$(printf '| %s | %s | %s | %s | %s | (raw) | (raw) | |' "$name" "${C_S[$name]}" \
        "$(mib "${C_K[$name]}")" "${SIZE[$name]}" \
        "$(awk -v s="${SIZE[$name]}" -v n="$new_bytes" 'BEGIN { printf "%.2f", 100 * s / n }')")")
      rm -f "$work/ours.target"

      # The compressed program, as create writes it by default: the size is the whole program.
      # Its apply, and the plain program's once more, run to a synced result for the ratio.
      name="selfpatch (compressed program)"
      rm -f "$work/ours.packed"
      # Not quiet: the summary says what each of the container's streams weighs, raw and coded.
      if measure ours.packed.create "$maker" create "$old" "$new" -o "$work/ours.packed" \
        --applier "$applier"; then
        C_S[$name]=$secs C_K[$name]=$kib SIZE[$name]=$(stat -c %s "$work/ours.packed")
        streams_note=$(sed -n 's/^.*: streams, raw to coded: /container streams (raw to coded, zstd -19 each): /p' \
          "$work/ours.packed.create.out")
        synced='"$1" "$2" >/dev/null && sync "$2"'
        cp --reflink=never "$old" "$work/ours.target"
        plain_synced=failed
        if measure ours.plain.synced bash -c "$synced" _ "$work/ours.prog" "$work/ours.target"; then
          plain_synced=$secs
        fi
        cp --reflink=never "$old" "$work/ours.target"
        if measure ours.packed.apply bash -c "$synced" _ "$work/ours.packed" "$work/ours.target"; then
          A_S[$name]=$secs A_K[$name]=$kib
          cmp -s "$work/ours.target" "$new" && result=equal || result=DIFFERS
        else
          A_S[$name]=failed A_K[$name]=0 result="apply failed"
        fi
        table+=("$(row "$name" "$result (plain program synced: $plain_synced s)")")
        rm -f "$work/ours.target"
      else
        table+=("| $name | failed | | | | | | |")
      fi

      # The floors, in the same run: the same bytes copied once, through the page cache and to
      # stable storage. The apply above checks the old and the new file whole (patchmaker's
      # extension block) and syncs its result.
      sync
      if measure floor.cp cp --reflink=never "$old" "$work/floor"; then
        table+=("| cp (page-cache floor) | | | | | $secs | $(mib "$kib") | |")
      fi
      rm -f "$work/floor"
      sync
      if measure floor.dd dd if="$old" of="$work/floor" bs=1M conv=fsync status=none; then
        table+=("| dd bs=1M conv=fsync (durable floor) | | | | | $secs | $(mib "$kib") | |")
      fi
      rm -f "$work/floor"
    else
      table+=("| selfpatch | failed | | | | | | |")
      ours_note="patchmaker create failed; see $work/ours.create.out"
    fi
  else
    ours_note="ours is missing: this tree has no patchmaker yet (maker/ not present)"
  fi

  goals=()
  if [[ -n ${SIZE[selfpatch]:-} ]]; then
    g() {  # g TEXT OURS LIMIT
      [[ -n $3 && $3 != failed && $2 != failed ]] || { goals+=("- $1: no figure"); return; }
      goals+=("- $1: $(verdict "$2" "$3") ($2 vs $3)")
    }
    g "patch size <= xdelta3 -9 -S none" "${SIZE[selfpatch]}" "${SIZE[xdelta3 -9 -S none]:-}"
    g "after xz -9, size <= xdelta3 -9" "${SIZE[selfpatch + xz -9]}" "${SIZE[xdelta3 -9]:-}"
    g "(stretch) after xz -9, size <= zstd -19" "${SIZE[selfpatch + xz -9]}" "${SIZE[zstd -19]:-}"
    g "create time <= 1/5 of xdelta3 -9's, s" "${C_S[selfpatch]}" \
      "$(awk -v t="${C_S[xdelta3 -9]:-0}" 'BEGIN { printf "%.2f", t / 5 }')"
    g "(stretch) create time <= zstd -3's, s" "${C_S[selfpatch]}" "${C_S[zstd -3]:-}"
    g "create peak memory <= OLD + 256 MB, MiB" "$(mib "${C_K[selfpatch]}")" \
      "$(awk -v b="$old_bytes" 'BEGIN { printf "%.1f", (b + 256e6) / 1048576 }')"
    g "apply peak memory <= 8 MiB" "$(mib "${A_K[selfpatch]}")" 8.0
    c="selfpatch (compressed program)"
    if [[ -n ${SIZE[$c]:-} ]]; then
      g "compressed program <= xdelta3 -9's patch" "${SIZE[$c]}" "${SIZE[xdelta3 -9]:-}"
      g "compressed program <= zstd -19's patch" "${SIZE[$c]}" "${SIZE[zstd -19]:-}"
      [[ -n ${SIZE[bsdiff]:-} ]] &&
        g "(stretch) compressed program <= bsdiff's patch" "${SIZE[$c]}" "${SIZE[bsdiff]}"
      g "compressed: create time <= 1/3 of xdelta3 -9's, s" "${C_S[$c]}" \
        "$(awk -v t="${C_S[xdelta3 -9]:-0}" 'BEGIN { printf "%.2f", t / 3 }')"
      g "compressed: create peak memory <= OLD + 256 MB, MiB" "$(mib "${C_K[$c]}")" \
        "$(awk -v b="$old_bytes" 'BEGIN { printf "%.1f", (b + 256e6) / 1048576 }')"
      if [[ ${A_S[$c]:-failed} != failed && $plain_synced != failed ]]; then
        g "compressed: apply time <= 1.3 x the plain program's, both synced, s" "${A_S[$c]}" \
          "$(awk -v t="$plain_synced" 'BEGIN { printf "%.3f", 1.3 * t }')"
      fi
      g "compressed: apply peak memory <= 12 MiB" "$(mib "${A_K[$c]}")" 12.0
    fi
    fastest=""
    for peer_name in "xdelta3 -9 -S none" "xdelta3 -9" "zstd -3" "zstd -19" bsdiff; do
      t=${A_S[$peer_name]:-}
      [[ -n $t && $t != failed ]] || continue
      if [[ -z $fastest ]] || le "$t" "$fastest"; then fastest=$t; fi
    done
    if [[ ${A_S[selfpatch]} != failed && -n $fastest ]]; then
      g "apply time (synced) <= 0.7 x the fastest peer's, s" "${A_S[selfpatch]}" \
        "$(awk -v t="$fastest" 'BEGIN { printf "%.3f", 0.7 * t }')"
    fi
  fi

  {
    echo "## $pair: old $old_bytes bytes, new $new_bytes bytes"
    echo
    echo "| tool | create s | create peak MiB | patch bytes | % of new | apply s | apply peak MiB | result |"
    echo "|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${table[@]}"
    echo
    [[ -n $ours_note ]] && echo "$ours_note" && echo
    [[ -n $streams_note ]] && echo "$streams_note" && echo
    if ((${#reused[@]})); then
      echo "create figures reused from an earlier run on this machine: $(printf '%s, ' "${reused[@]}" | sed 's/, $//')"
      echo
    fi
    ((${#goals[@]})) && printf '%s\n' "${goals[@]}" && echo
    if ((old_bytes >= bsdiff_max)); then
      echo "bsdiff skipped: OLD is $old_bytes bytes (limit $bsdiff_max)"
      echo
    fi
  } | tee -a "$report"
done
log "tables also in $report"
