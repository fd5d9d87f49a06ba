#!/usr/bin/env bash
# Checks the built selfpatch.exe as a file: a 32-bit Intel PE for the console subsystem that
# imports system DLLs only, and their wide calls for paths, with exactly two resources: the
# asInvoker manifest and an icon group of three 32-bit images of 256, 48 and 24 pixels; and the
# applier's mark in its data, which patchmaker looks for.
#   check_exe.sh selfpatch.exe
set -euo pipefail
exe=$1
fail=0
bad() {
  echo "check_exe: $*" >&2
  fail=1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

headers=$(i686-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-i386' <<<"$headers" || bad "not a PE file for i386"
grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$headers" || bad "not PE32"
grep -Eq '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)' <<<"$headers" ||
  bad "not the console subsystem"

# DLLs that every Windows installation has; anything else (a MinGW runtime DLL above all) would
# have to be shipped next to the program.
system_dlls='^(kernel32|user32|msvcrt|advapi32|ntdll|gdi32|shell32|ole32|ws2_32|crypt32|bcrypt)\.dll$'
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
[[ -n $dlls ]] || bad "no imports found"
while read -r dll; do
  [[ -z $dll ]] || grep -Eqi "$system_dlls" <<<"$dll" || bad "imports a non-system DLL: $dll"
done <<<"$dlls"
for fn in MessageBoxW GetModuleFileNameW GetCommandLineW CreateFileW WriteConsoleW; do
  grep -Eq "[[:space:]]$fn\$" <<<"$headers" || bad "does not import $fn"
done
# Paths take the wide calls only: a narrow one fails on a name outside the ANSI code page.
for fn in GetModuleFileNameA GetCommandLineA CreateFileA GetFileAttributesA DeleteFileA \
  GetDiskFreeSpaceExA GetFullPathNameA MoveFileA MoveFileExA CreateDirectoryA; do
  ! grep -Eq "[[:space:]]$fn\$" <<<"$headers" || bad "imports the narrow $fn"
done

# Resource types: 3 icon image, 14 icon group, 24 manifest.
types=$(wrestool -l "$exe" | sed -n 's/^--type=\([0-9]*\) .*/\1/p' | sort -n | tr '\n' ' ')
[[ $types == "3 3 3 14 24 " ]] ||
  bad "resources are not three icon images, one icon group and one manifest: types $types"

wrestool -x --raw -t 24 "$exe" >"$scratch/manifest"
grep -Eq 'requestedExecutionLevel[[:space:]]+level="asInvoker"[[:space:]]+uiAccess="false"' \
  "$scratch/manifest" || bad "manifest does not ask for asInvoker without UI access"

wrestool -x -t 14 "$exe" >"$scratch/icon.ico"
icons=$(icotool -l "$scratch/icon.ico" | sed 's/--index=[0-9]* //' | sort)
want=$'--icon --width=24 --height=24 --bit-depth=32 --palette-size=0
--icon --width=256 --height=256 --bit-depth=32 --palette-size=0
--icon --width=48 --height=48 --bit-depth=32 --palette-size=0'
[[ $icons == "$want" ]] || bad "icon group is not 256, 48 and 24 pixels at 32 bpp:"$'\n'"$icons"

# The mark (app/applier_mark.h) survives the linker's --gc-sections.
(($(grep -ac 'SELFPATCH-APPLIER/[0-9.]*/windows' "$exe") == 1)) ||
  bad "the applier mark SELFPATCH-APPLIER/VERSION/windows is not found once in the file"

exit $fail
