#!/usr/bin/env python3
"""Holds the layers of engine/ and maker/ to their include rules, read from the #include lines.

A layer that includes one it must not know compiles and runs as well as before; nothing else
catches it until the layers no longer come apart. Every breach is printed as file:line with the
rule it breaks, and the exit status is 1 then.

usage: include_rules.py [SOURCE_ROOT]    (default: the folder above this script's)
"""

import os
import re
import sys

# Who must not include what: the files a rule binds, what they never include, and the rule as
# it is worded for a breach. Paths are from the source root, a folder ends in "/"; "except"
# spares what follows it from what comes before. messages.cc defines what messages.h declares.
RULES = [
    # files                 never include                                        rule
    ("engine/format/",      "engine/io/ engine/patch/",                          "format/ includes nothing of io/ or patch/"),
    ("engine/io/",          "engine/ except engine/io/",                         "io/ includes nothing else of the engine"),
    ("engine/patch/",       "engine/target/",                                    "patch/ and target/ never include each other"),
    ("engine/target/",      "engine/patch/",                                     "patch/ and target/ never include each other"),
    ("engine/verify/",      "engine/resume/ engine/run/ engine/patch_applier.h", "verify/ never includes resume/, run/ or the door"),
    ("engine/resume/",      "engine/run/ engine/verify/ engine/patch_applier.h", "resume/ never includes run/, verify/ or the door"),
    ("maker/",              "engine/resume/ engine/target/",                     "maker/ never includes the engine's resume/ or target/"),
    ("engine/ maker/ except engine/patch_applier.cc engine/messages.cc",
                            "engine/messages.h",                                 "only the door includes messages"),
]

SCANNED = ("engine/", "maker/")
SOURCE_SUFFIXES = (".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def under(path, prefixes):
    """Whether path is one of prefixes or lies in one of their folders."""
    return any(path == p or (p.endswith("/") and path.startswith(p)) for p in prefixes)


def matcher(column):
    """What a column of the table names: "A B except C D" holds for A and B, but not C or D."""
    named, _, spared = column.partition(" except ")
    named, spared = named.split(), spared.split()
    return lambda path: under(path, named) and not under(path, spared)


def sources(root):
    """The scanned files, as paths from the root with "/" separators, in a stable order."""
    found = []
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return found


def includes(root, path):
    """(line number, included path from the root) for each include line of path. A quoted name
    that exists beside the file, or that starts with "." (which could not mean anything else), is
    taken from there, as the compiler would; any other from the root, the one include folder."""
    here = os.path.dirname(path)
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1) or m.group(2)
            if m.group(1) and (name.startswith(".") or os.path.exists(os.path.join(root, here, name))):
                name = os.path.join(here, name)
            yield number, os.path.normpath(name).replace(os.sep, "/")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    files = sources(root)
    if "engine/patch_applier.cc" not in files:
        print(f"include_rules: no engine/patch_applier.cc under {root}: not the source root")
        return 1
    breaches = []
    for binds, never, why in RULES:
        binds, never = matcher(binds), matcher(never)
        bound = [p for p in files if binds(p)]
        # A folder renamed or emptied would leave its rule holding over nothing.
        if not bound:
            breaches.append(f"include_rules.py: the rule \"{why}\" binds no file")
        for path in bound:
            for number, name in includes(root, path):
                if never(name):
                    breaches.append(f"{path}:{number}: includes {name}: {why}")
    for b in breaches:
        print(b)
    if breaches:
        print("include_rules: the layers' rules do not hold")
        return 1
    print(f"include_rules: {len(files)} files of {', '.join(SCANNED)} keep the layers' rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
