"""Runs a program of the Windows tests on a pseudo-terminal, where Wine gives it a console.

on_terminal(args, cwd, env=None, timeout=120) -> (exit code, what the console showed as text).
Wine's console draws through escape sequences, which are taken out.
"""
import os
import pty
import re
import subprocess


def on_terminal(args, cwd, env=None, timeout=120):
    master, slave = pty.openpty()
    p = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=env)
    os.close(slave)
    out = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
    p.wait(timeout=timeout)
    os.close(master)
    return p.returncode, re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out).decode("utf-8", "replace")
