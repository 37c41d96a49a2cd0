#!/usr/bin/env python3
"""Runs a program with its standard error on a fresh pseudo-terminal, for the tests.

    on_terminal.py PROGRAM ARGS...

Standard input is the null device and standard output is this script's own. Everything the
program wrote to the terminal is written to this script's standard error once the program has
ended, and the script exits with the program's status.
"""

import os
import pty
import subprocess
import sys

master, slave = pty.openpty()
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stderr=slave)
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
sys.stderr.buffer.write(seen)
sys.exit(status if status >= 0 else 128 - status)
