#!/usr/bin/env python3
"""selfpatch.exe under Wine shows its progress line and its usage only on a console.

    console_test.py SELFPATCH_EXE BOX_WATCH_EXE

On a pseudo-terminal Wine gives the program a console (GetConsoleMode succeeds on standard
error): a run shows the phases, a start without the file says how to use it. With standard
output and error on pipes, output is the ERROR lines alone, byte for byte, and standard error
stays empty. On the console a path outside the ANSI code page shows as it is named (in Greek,
in Chinese), where redirected output can only carry '?' for it. Needs WINEPREFIX as
scripts/test-win32.sh sets it up.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

from wine_console import on_terminal

exe, box_watch = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what, seen):
    if not ok:
        failures.append(f"{what}: {seen!r}")


def patch_writing_x():
    """Header, a Check of the result, one Write of 'X' at offset 0, End, footer."""
    check_record = bytes([0x01]) + struct.pack("<QQ", 0, 11) + hashlib.sha256(b"Xld content").digest()
    body = check_record + bytes([0x10, 0x00, 0x00]) + b"X" + bytes([0x00])
    length = 16 + len(body) + 8
    header = struct.pack("<IBBBBQ", 0x00535033, 1, 0, 0, 0, length - 8)
    return header + body + struct.pack("<Q", length)


with tempfile.TemporaryDirectory() as d:
    with open(exe, "rb") as f:
        program = f.read() + patch_writing_x()
    with open(os.path.join(d, "prog.exe"), "wb") as f:
        f.write(program)
    target = os.path.join(d, "target")
    with open(target, "wb") as f:
        f.write(b"old content")

    code, text = on_terminal(["wine", box_watch, os.path.join(d, "box"), "prog.exe", "target"], d)
    check(code == 0, "console run exit code", code)
    for phase in ("checking", "patching", "verifying"):
        check(phase in text, f"console run shows {phase}", text)
    check(open(target, "rb").read() == b"Xld content", "console run applied", open(target, "rb").read())

    code, text = on_terminal(["wine", box_watch, os.path.join(d, "box"), "prog.exe"], d)
    check(code == 1, "console start without a file: exit code", code)
    check("To patch a file, drop it onto this program" in text, "console usage", text)
    check("prog.exe FILE" in text, "console usage names the program", text)

    # The console's own rendering may turn blanks into cursor moves: the path is what counts.
    os.mkdir(os.path.join(d, "Ελληνικά"))
    with open(os.path.join(d, "Ελληνικά", "target"), "wb") as f:
        f.write(b"Xld content")
    code, text = on_terminal(["wine", box_watch, os.path.join(d, "box"), "prog.exe",
                              "Ελληνικά/target"], d)
    check(code == 0 and "Ελληνικά/target" in text and "already" in text,
          "console message with a Greek path", (code, text))
    with open(os.path.join(d, "补丁.exe"), "wb") as f:
        f.write(program)
    code, text = on_terminal(["wine", box_watch, os.path.join(d, "box"), "补丁.exe"], d)
    check(code == 1 and "补丁.exe FILE" in text, "console usage names a program named in Chinese",
          (code, text))

    # Pipes: no console, nothing new.
    r = subprocess.run(["wine", box_watch, os.path.join(d, "box"), "prog.exe", "target"], cwd=d,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    expected = b"ERROR: target was already patched\r\n\r\n"
    check(r.returncode == 0, "piped run exit code", r.returncode)
    check(r.stdout == expected, "piped standard output", r.stdout)
    check(b"checking" not in r.stderr and b"To patch" not in r.stderr, "piped standard error",
          r.stderr)
    r = subprocess.run(["wine", box_watch, os.path.join(d, "box"), "prog.exe"], cwd=d,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    check(r.returncode == 1 and r.stdout == b"" and b"To patch" not in r.stderr,
          "piped start without a file", (r.returncode, r.stdout, r.stderr))

for f in failures:
    print("FAILED:", f)
sys.exit(1 if failures else 0)
