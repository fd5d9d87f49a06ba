#!/usr/bin/env python3
"""Ctrl-C on the console of selfpatch.exe under Wine, at a spread of moments of one run.

    stop_test.py SELFPATCH_EXE BOX_WATCH_EXE PATCHMAKER

box_watch raises the console's Ctrl-C event after BOX_WATCH_CTRL_C_MS. Whenever it lands, the
file is never left in a state a rerun cannot finish: a run that was done first shows 完成 over
the new file; a stopped one shows the line for what the stop leaves ("stopped before any change"
over the untouched file, or "stopped: run the update again ..." beside its journal), then 失败,
exit 1; and a rerun always makes the new file and removes the journal. At least one moment must
land inside the run, or the test would say nothing of the handler. Needs WINEPREFIX as
scripts/test-win32.sh sets it up.
"""
import os
import random
import subprocess
import sys
import tempfile

from wine_console import on_terminal

exe, box_watch, patchmaker = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []
MOMENTS_MS = [300, 700, 1200, 2000, 3000]


def with_ctrl_c(args, cwd, ctrl_c_ms=None):
    env = dict(os.environ)
    env.pop("BOX_WATCH_CTRL_C_MS", None)
    if ctrl_c_ms:
        env["BOX_WATCH_CTRL_C_MS"] = str(ctrl_c_ms)
    return on_terminal(args, cwd, env, timeout=300)


def journals(d):
    return [n for n in os.listdir(d) if n.endswith(".update-in-progress")]


with tempfile.TemporaryDirectory() as d:
    rng = random.Random(7)
    old = rng.randbytes(128 << 20)
    new = bytearray(old)
    new[40 << 20:56 << 20] = rng.randbytes(16 << 20)
    new[1000:1000] = b"inserted" * 512  # shifts everything after it: a long Move
    for name, data in (("old", old), ("new", bytes(new))):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    made = subprocess.run([patchmaker, "create", "-q", "--plain", "--applier", exe,
                           os.path.join(d, "old"), os.path.join(d, "new"), "-o",
                           os.path.join(d, "update.exe")], capture_output=True)
    if made.returncode != 0:
        print("FAILED: patchmaker:", made.stderr.decode())
        sys.exit(1)
    target = os.path.join(d, "target")
    box = os.path.join(d, "box")
    stopped = 0
    for ms in MOMENTS_MS:
        what = f"Ctrl-C after {ms} ms"
        with open(target, "wb") as f:
            f.write(old)
        code, text = with_ctrl_c(["wine", box_watch, box, "update.exe", "target"], d, ms)
        shown = open(box, encoding="utf-8").read() if os.path.exists(box) else "(no report)"
        now = open(target, "rb").read()
        if code == 0:
            if shown != "完成\n" or now != bytes(new) or journals(d):
                failures.append(f"{what}: done, but {shown!r}, new file {now == bytes(new)}")
            continue
        if "stopped before any change" in text:
            stopped += 1
            if now != old:
                failures.append(f"{what}: 'stopped before any change' over a changed file")
        elif "stopped: run the update again on the same file to finish it" in text:
            stopped += 1
            if not journals(d):
                failures.append(f"{what}: 'run the update again' without a journal")
        if code != 1 or ("stopped" in text and shown != "失败\n"):
            failures.append(f"{what}: exit {code}, box {shown!r}, {text[-200:]!r}")
        code, text = with_ctrl_c(["wine", box_watch, box, "update.exe", "target"], d)
        if code != 0 or open(target, "rb").read() != bytes(new) or journals(d):
            failures.append(f"{what}: the rerun did not finish: exit {code}, {text[-200:]!r}")
    if stopped == 0:
        failures.append("no moment landed inside the run: the stop handler was not reached")

for f in failures:
    print("FAILED:", f)
sys.exit(1 if failures else 0)
