#!/usr/bin/env bash
# `cmake --install` of the build tree into a fresh prefix: patchmaker and the appliers land in
# one folder, where create finds them with no --applier, the build tree out of reach: the Linux
# applier always, the Windows one when the build names one that exists.
#   install_test.sh BUILD_DIR WINDOWS_APPLIER
set -euo pipefail
build=$1
windows=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
bin=$tmp/prefix/bin
[[ -x $bin/patchmaker && -x $bin/selfpatch ]] || fail "patchmaker and selfpatch are not in $bin"
seq 1 30000 >"$tmp/old"
{ seq 1 10000; echo changed; seq 10001 31000; } >"$tmp/new"

out=$("$bin/patchmaker" create --plain --for linux "$tmp/old" "$tmp/new" -o "$tmp/update")
[[ $out == *"after $bin/selfpatch (the Linux applier)"* ]] || fail "create took another applier: $out"
cp "$tmp/old" "$tmp/target"
"$tmp/update" "$tmp/target" 2>/dev/null || fail "the installed applier's program failed"
cmp -s "$tmp/target" "$tmp/new" || fail "the program did not make the new file"

if [[ -f $windows ]]; then
  cmp -s "$windows" "$bin/selfpatch.exe" || fail "$windows is not installed as $bin/selfpatch.exe"
  out=$("$bin/patchmaker" create --plain "$tmp/old" "$tmp/new" -o "$tmp/update.exe")
  [[ $out == *"after $bin/selfpatch.exe (the Windows applier)"* ]] ||
    fail "create took another Windows applier: $out"
else
  [[ ! -e $bin/selfpatch.exe ]] || fail "a Windows applier was installed from nowhere"
  code=0
  err=$("$bin/patchmaker" create "$tmp/old" "$tmp/new" -o "$tmp/update.exe" 2>&1) || code=$?
  [[ $code == 1 && $err == "patchmaker: no Windows applier found (looked for $bin/selfpatch.exe):"* ]] ||
    fail "without a Windows applier, create said ($code): $err"
fi
echo "install_test: $bin holds patchmaker and the appliers it finds"
