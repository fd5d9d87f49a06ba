#!/usr/bin/env bash
# The main job, start to end on a fresh Debian 12 machine (as root): installs what the build
# needs, makes a real pair of files (libcrypto.so.3 from two releases of Debian's libssl3),
# builds, makes a patch program with patchmaker, inspects it, applies it to a copy of the old
# file and shows that the result equals the new file.
set -euo pipefail
cd "$(dirname "$0")/.."
export PAIRS_ROOT=${PAIRS_ROOT:-/tmp/selfpatch-pairs}
work=${DEMO_DIR:-/tmp/selfpatch-demo}

scripts/install-deps.sh
# make-pairs asks apt which versions it can download; a fresh machine has no package lists yet.
if [[ -z $(apt-cache madison libssl3 2>/dev/null) && $(id -u) -eq 0 ]]; then apt-get update -q; fi
scripts/make-pairs.sh libcrypto >/dev/null
old=$PAIRS_ROOT/libcrypto/old new=$PAIRS_ROOT/libcrypto/new

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target selfpatch patchmaker >/dev/null

mkdir -p "$work"
echo "== patchmaker create"
# The native applier: the default would be the Windows one where that has been built.
build/maker/patchmaker create --force --for linux "$old" "$new" -o "$work/update"
echo "== patchmaker inspect"
build/maker/patchmaker inspect "$work/update"
cp "$old" "$work/libcrypto.so.3"
echo "== patchmaker verify"
build/maker/patchmaker verify "$work/update" "$work/libcrypto.so.3"
echo "== $work/update $work/libcrypto.so.3"
"$work/update" "$work/libcrypto.so.3"
echo "== cmp"
cmp "$work/libcrypto.so.3" "$new"
printf 'sizes: old %s, new %s, patch program %s (patch alone %s)\n' \
  "$(stat -c %s "$old")" "$(stat -c %s "$new")" "$(stat -c %s "$work/update")" \
  "$(build/maker/patchmaker inspect --json "$work/update" | sed -n 's/.*"patch_length":\([0-9]*\).*/\1/p')"
echo "the patched copy equals the new file"
