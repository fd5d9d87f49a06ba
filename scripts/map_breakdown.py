#!/usr/bin/env python3
"""Sums a GNU ld map file (-Wl,-Map=FILE) by where the bytes come from.

Usage: map_breakdown.py FILE.map [--objects N]

Prints, per archive or object file, the bytes it places in each output section (code, read-only
data, unwind tables, data) and their total, largest first; with --objects, the N largest members
as well. The figures are the input sections the linker kept, before the PE file alignment, so
they add up to a little less than the executable's size.
"""
import argparse
import collections
import os
import re
import sys

# Output sections that hold file bytes; .bss takes none, .idata is the import table.
COLUMNS = [".text", ".rdata", ".eh_frame", ".data", ".idata", "other"]

INPUT_RE = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
CONTINUED_RE = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT_RE = re.compile(r"^(\.\S+)")


def owner(path):
    """The archive (libfoo.a) of an archive member, else the object file's name; what the linker
    makes itself (base relocations, the constants of its script) is "(linker)"."""
    if path == "dll stuff" or path.startswith(("LONG ", "SHORT ", "BYTE ", "QUAD ")):
        return "(linker)", "(linker)"
    m = re.match(r"^(.*)\((.*)\)$", path)
    if m:
        return os.path.basename(m.group(1)), os.path.basename(m.group(1)) + ":" + m.group(2)
    return os.path.basename(path), os.path.basename(path)


def parse(lines):
    by_owner = collections.defaultdict(lambda: collections.Counter())
    by_member = collections.Counter()
    in_map = False
    section = None
    pending = False
    for line in lines:
        line = line.rstrip("\n")
        if not in_map:
            in_map = line.startswith("Linker script and memory map")
            continue
        if line.startswith("/DISCARD/"):
            section = None
            continue
        m = OUTPUT_RE.match(line)
        if m:
            section = m.group(1)
            pending = False
            continue
        if section is None or section == ".bss":
            continue
        path = size = None
        m = INPUT_RE.match(line)
        if m and not line.startswith(" *"):
            path, size = m.group(4), int(m.group(3), 16)
        elif pending:
            m = CONTINUED_RE.match(line)
            if m:
                path, size = m.group(3), int(m.group(2), 16)
        # An input section whose name is too long for its column has its address on the next
        # line.
        pending = bool(re.match(r"^ \.\S+$", line))
        if path is None or size == 0 or path.startswith("load address"):
            continue
        column = section if section in COLUMNS else "other"
        name, member = owner(path)
        by_owner[name][column] += size
        by_member[member] += size
    return by_owner, by_member


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("map")
    ap.add_argument("--objects", type=int, default=0)
    args = ap.parse_args()
    with open(args.map, encoding="utf-8", errors="replace") as f:
        by_owner, by_member = parse(f)
    rows = sorted(by_owner.items(), key=lambda kv: -sum(kv[1].values()))
    width = max([len(n) for n in by_owner] + [10])
    print(f"{'from':<{width}} " + " ".join(f"{c:>9}" for c in COLUMNS) + f" {'total':>9}")
    totals = collections.Counter()
    for name, cols in rows:
        totals.update(cols)
        print(f"{name:<{width}} " + " ".join(f"{cols[c]:>9}" for c in COLUMNS) +
              f" {sum(cols.values()):>9}")
    print(f"{'all':<{width}} " + " ".join(f"{totals[c]:>9}" for c in COLUMNS) +
          f" {sum(totals.values()):>9}")
    if args.objects:
        print()
        for member, size in by_member.most_common(args.objects):
            print(f"{size:>9} {member}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
