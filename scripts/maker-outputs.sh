#!/usr/bin/env bash
# Records what patchmaker writes and prints (create of every kind, inspect in every form,
# verify) on a few pairs, and later checks that another build writes and prints the same bytes:
# a guard for changes to the maker that must not change its output.
#   scripts/maker-outputs.sh record DIR [PATCHMAKER]   make DIR/in (inputs) and DIR/ref
#   scripts/maker-outputs.sh check DIR [PATCHMAKER]    run again, cmp every output with DIR/ref
# PATCHMAKER defaults to build/maker/patchmaker. The pairs are small generated ones, plus the
# real ones of scripts/make-pairs.sh that exist under PAIRS_ROOT (/tmp/selfpatch-pairs). The
# appliers put in front of the patches are copied into DIR/in at record time, so a rebuilt
# applier does not change the figures; only `--for linux` takes the build tree's own, and so
# differs once the applier itself has changed. Large outputs are kept zstd-compressed and
# compared decompressed, byte for byte.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?record or check}
dir=${2:?the folder for inputs and outputs}
maker=$(realpath "${3:-$repo/build/maker/patchmaker}")
pairs_root=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
if [[ $mode != record && $mode != check ]]; then
  echo "usage: $0 record|check DIR [PATCHMAKER]" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(realpath "$dir")

if [[ $mode == record ]]; then
  rm -rf "$dir/in" "$dir/ref"
  mkdir -p "$dir/in"
  # Generated pairs: structured bytes with inserts, flips, a grown and a shrunk end; and a pair
  # of equal files.
  python3 - "$dir/in" <<'EOF'
import random, sys
out = sys.argv[1]
def structured(n, rng):
    vocab = bytes(rng.getrandbits(8) for _ in range(4096))
    b = bytearray()
    while len(b) < n:
        kind, length = rng.randrange(4), 1 + rng.randrange(300)
        if kind == 0:
            b += bytes(rng.getrandbits(8) for _ in range(length))
        elif kind == 1:
            b += bytes(length)
        else:
            at = rng.randrange(len(vocab) - 64)
            b += vocab[at:at + length]
    return bytes(b[:n])
rng = random.Random(18)
old = structured(300000, rng)
new = bytearray(old)
new[40000:40000] = bytes(rng.getrandbits(8) for _ in range(700))
for i in range(90000, 92000, 11):
    new[i] ^= 0x5A
new[150000:160000] = b''
new += structured(20000, rng)
moved = old[200000:] + old[:200000]
pairs = {"grow": (old, bytes(new)), "shrink": (old, bytes(new[:250000])),
         "rotate": (old, moved), "same": (old, old)}
for name, (o, n) in pairs.items():
    open(f"{out}/{name}.old", "wb").write(o)
    open(f"{out}/{name}.new", "wb").write(n)
open(f"{out}/junk", "wb").write(bytes(random.Random(3).getrandbits(8) for _ in range(5000)))
EOF
  cp "$repo/build/selfpatch" "$dir/in/applier"
  # A Windows-like applier of odd length, with the mark create looks for: its programs get the
  # padding a signature needs.
  {
    printf 'MZ'
    head -c 3001 /dev/zero | tr '\0' '\220'
    printf 'SELFPATCH-APPLIER/0.0.0/windows\0'
  } >"$dir/in/applier.exe"
fi
[[ -d $dir/in ]] || { echo "$0: no $dir/in: record first" >&2; exit 2; }

out=$dir/ref
[[ $mode == check ]] || mkdir -p "$out"
rm -rf "$dir/run"
mkdir -p "$dir/run"
cd "$dir/run"
failures=0

# keep NAME: stdin is one output; recorded, or compared with the recorded one.
keep() {
  if [[ $mode == record ]]; then
    zstd -q -1 -o "$out/$1.zst"
  elif ! cmp -s - <(zstd -dc "$dir/ref/$1.zst"); then
    echo "DIFFERS: $1" >&2
    failures=$((failures + 1))
  fi
}
# run NAME COMMAND...: its standard output, standard error and exit code, kept.
run() {
  local name=$1 code=0
  shift
  "$@" >"$dir/run/stdout" 2>"$dir/run/stderr" || code=$?
  keep "$name.stdout" <"$dir/run/stdout"
  keep "$name.stderr" <"$dir/run/stderr"
  keep "$name.code" <<<"$code"  # not in a pipe: its failure must count
}

pairs=()
for p in grow shrink rotate same; do pairs+=("$p:../in/$p.old:../in/$p.new"); done
for p in libcrypto libmergedlo office-data; do
  real=$pairs_root/$p
  [[ -f $real/old && -f $real/new ]] && pairs+=("$p:$real/old:$real/new")
done

for entry in "${pairs[@]}"; do
  IFS=: read -r pair old new <<<"$entry"
  echo "maker-outputs: $pair" >&2
  for kind in compressed plain raw linux windows windows-plain; do
    case $kind in
      compressed) opts=(--applier ../in/applier) ;;
      plain) opts=(--plain --applier ../in/applier) ;;
      raw) opts=(--raw) ;;
      linux) opts=(--for linux) ;;
      windows) opts=(--applier ../in/applier.exe) ;;
      windows-plain) opts=(--plain --applier ../in/applier.exe) ;;
    esac
    name=$pair.$kind
    rm -f "$name"
    run "$name.create" "$maker" create -j 4 "${opts[@]}" "$old" "$new" -o "$name"
    [[ -f $name ]] || : >"$name"  # refused: its refusal is in the outputs above
    keep "$name.file" <"$name"
    run "$name.inspect" "$maker" inspect "$name"
    run "$name.inspect-json" "$maker" inspect --json "$name"
    run "$name.verify-old" "$maker" verify "$name" "$old"
    run "$name.verify-new" "$maker" verify "$name" "$new"
    # The listing of every command: one kind per container is enough on the large pairs.
    if [[ $pair == grow || $pair == shrink || $pair == rotate || $pair == same ||
      $kind == raw || $kind == compressed ]]; then
      run "$name.commands" "$maker" inspect --commands "$name"
      run "$name.commands-json" "$maker" inspect --json --commands "$name"
    fi
    [[ $pair == grow ]] || rm -f "$name"
  done
done

# Files that are not patches, or damaged ones.
head -c 20000 grow.compressed >cut.compressed
cp grow.raw flipped.raw
printf '\377' | dd of=flipped.raw bs=1 seek=100 conv=notrunc status=none
for bad in ../in/junk cut.compressed flipped.raw; do
  name=bad.$(basename "$bad")
  run "$name.inspect" "$maker" inspect "$bad"
  run "$name.inspect-json" "$maker" inspect --json "$bad"
  run "$name.inspect-commands" "$maker" inspect --commands "$bad"
  run "$name.verify" "$maker" verify "$bad" ../in/grow.old
done
run usage.none "$maker"
run usage.help "$maker" --help
run usage.create-help "$maker" create --help
run usage.inspect-help "$maker" inspect --help
run usage.verify-help "$maker" verify --help
run usage.sign-help "$maker" sign --help
run usage.unknown "$maker" frobnicate

cd "$dir"
rm -rf "$dir/run"
if [[ $mode == record ]]; then
  echo "maker-outputs: recorded $(ls "$out" | wc -l) outputs in $out" >&2
elif ((failures > 0)); then
  echo "maker-outputs: $failures of $(ls "$dir/ref" | wc -l) outputs differ" >&2
  exit 1
else
  echo "maker-outputs: all $(ls "$dir/ref" | wc -l) outputs identical" >&2
fi
