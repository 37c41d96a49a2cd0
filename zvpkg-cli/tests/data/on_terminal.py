#!/usr/bin/env python3
"""Runs a program with one of its output streams on a fresh pseudo-terminal, for the tests.

    on_terminal.py [--stdout] PROGRAM ARGS...

Standard input is the null device. By default the terminal is the program's standard error
and its standard output is this script's own; everything the program wrote to the terminal is
written to this script's standard error once the program has ended. With --stdout the terminal
is the program's standard output instead, in raw mode so that newlines reach it unchanged, and
what was written to it goes to this script's standard output. The script exits with the
program's status.
"""

import os
import pty
import subprocess
import sys
import tty

args = sys.argv[1:]
on_stdout = args[:1] == ["--stdout"]
if on_stdout:
    args = args[1:]
master, slave = pty.openpty()
if on_stdout:
    tty.setraw(slave)
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=slave)
else:
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=slave)
os.close(slave)
seen = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:  # the program's side of the terminal is closed
        break
    if not chunk:
        break
    seen += chunk
status = child.wait()
(sys.stdout if on_stdout else sys.stderr).buffer.write(seen)
sys.exit(status if status >= 0 else 128 - status)
