#!/usr/bin/env bash
# How selfpatch.exe splits its wide command line, given raw as a user's shell or a shortcut would:
# the program's name ends at its closing quote or first blank; then blanks and tabs separate,
# double quotes group (also inside an argument), 2n backslashes before a quote give n and 2n + 1
# give n and a literal quote, other backslashes stay; inside quotes a doubled quote is a literal
# one that ends the quoted part (Windows' MSVCRT: Wine's own runtime splits the program's name
# and the doubled quote otherwise). Names outside the ANSI code page reach the file as typed. The
# patch is one Check and End, so a run on an existing file prints "ERROR: <argument> was already
# patched" (its one Check record matches the one-byte files made here): the engine's message
# shows the argument exactly as the program received it, redirected in the ANSI code page (Wine's
# default 1252: Greek and Chinese letters '?', é its own byte).
#   cmdline_test.sh selfpatch.exe box_watch.exe      (WINEPREFIX as for wine_runner.sh)
set -uo pipefail
: "${WINEPREFIX:?cmdline_test.sh: set WINEPREFIX to a prefix made by scripts/test-win32.sh}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
applier=$(realpath "$1")
box_watch=$(realpath "$2")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1

# Header (magic "3PS\0", version 1.0.0, length 66), a Check of the whole one-byte target "x",
# End, footer (74).
u64() { printf '\\x%02x\\x00\\x00\\x00\\x00\\x00\\x00\\x00' "$1"; }
digest=$(printf x | sha256sum | cut -c1-64 | sed 's/../\\x&/g')
{
  cat "$applier"
  printf '%b' "3PS\\x00\\x01\\x00\\x00\\x00$(u64 66)\\x01$(u64 0)$(u64 1)$digest\\x00$(u64 74)"
} >update.exe
mkdir sub
printf x >t.bin
printf x >sub/t.bin
printf x >'name with blanks.bin'
printf x >Ελληνικά.bin
printf x >'中文 名.bin'

failures=0
# command line | exit code | the one message line, if any (CR LF and a blank line follow) | box
check() {
  local cmdline=$1 code=$2 out=$3 box=$4 got
  rm -f "$dir/box"
  wine "$box_watch" "$dir/box" --raw "$cmdline" >"$dir/out" 2>"$dir/wine.log"
  got=$?
  touch "$dir/box"
  : >"$dir/want"
  [[ -z $out ]] || printf '%s\r\n\r\n' "$out" >"$dir/want"
  if [[ $got != "$code" ]] || ! cmp -s "$dir/out" "$dir/want" || [[ $(cat "$dir/box") != "$box" ]]; then
    echo "FAIL: [$cmdline] exit $got (want $code), box [$(cat "$dir/box")] (want [$box])"
    echo "  stdout: $(od -An -c "$dir/out" | tr -d "\n" | tr -s " ")"
    echo "  wanted: $(od -An -c "$dir/want" | tr -d "\n" | tr -s " ")"
    failures=$((failures + 1))
  fi
}
patched() { printf 'ERROR: %s was already patched\n' "$1"; }
cannot() { printf 'ERROR: open file %s failed\n' "$1"; }

check 'update.exe "name with blanks.bin"' 0 "$(patched 'name with blanks.bin')" 完成
check 'update.exe name with blanks.bin' 1 "" 失败
check $'update.exe\tt.bin' 0 "$(patched t.bin)" 完成
check 'update.exe   "t.bin"   ' 0 "$(patched t.bin)" 完成
check 'update.exe "t.bin' 0 "$(patched t.bin)" 完成
check 'update.exe t"  "x.bin' 1 "$(cannot 't  x.bin')" 失败
check 'update.exe sub\t.bin' 0 "$(patched 'sub\t.bin')" 完成
check 'update.exe "sub\\"' 1 "$(cannot 'sub\')" 失败
check 'update.exe a\"b.bin' 1 "$(cannot 'a"b.bin')" 失败
check 'update.exe "a\\\"b.bin"' 1 "$(cannot 'a\"b.bin')" 失败
check 'update.exe t?.bin' 1 "$(cannot 't?.bin')" 失败
check 'update.exe' 1 "" 失败
check '"update.exe"t.bin' 0 "$(patched t.bin)" 完成
check 'update.exe "t""x.bin"' 1 "$(cannot 't"x.bin')" 失败
check 'update.exe "t""x .bin"' 1 "" 失败
check 'update.exe Ελληνικά.bin' 0 "$(patched '????????.bin')" 完成
check 'update.exe "中文 名.bin"' 0 "$(patched '?? ?.bin')" 完成
check 'update.exe café.bin' 1 "$(cannot $'caf\xe9.bin')" 失败

((failures == 0)) && echo "all command lines split as on Windows"
exit $((failures > 0))
