#!/usr/bin/env python3
"""A stand-in external module program. It appends its argument vector,
ASMINHERIT and the descriptor of inherited passwords (ASMKEYFD) to the file
named by EXTASM_LOG, then acts by EXTASM_MODE:
  run      (default) runs the module program named by EXTASM_UASM with the
           same arguments (its standard streams are this program's)
  exit76, exit228, exit5   exits with that code without reading its input
  signal   ends itself with SIGKILL
  die      exits 0 at once, leaving its input unread
  linger   reads its input to the end, then waits EXTASM_LINGER seconds
  stream   writes the file EXTASM_STREAM (a save stream) and exits 0"""
import os
import signal
import sys
import time

log = os.environ.get("EXTASM_LOG")
if log:
    with open(log, "a") as f:
        keys = ""
        if os.environ.get("ASMKEYFD"):
            # Where inherited passwords wait: the descriptor's number and its
            # byte count, never the texts.
            st = os.fstat(int(os.environ["ASMKEYFD"]))
            keys = "|keyfd=%s" % os.environ["ASMKEYFD"]
        f.write(" ".join(sys.argv[1:]) + "|" + os.environ.get("ASMINHERIT", "") + keys + "\n")
mode = os.environ.get("EXTASM_MODE", "run")
if mode.startswith("exit"):
    sys.exit(int(mode[4:]))
if mode == "signal":
    os.kill(os.getpid(), signal.SIGKILL)
if mode == "die":
    sys.exit(0)
if mode == "linger":
    while sys.stdin.buffer.read(65536):
        pass
    time.sleep(float(os.environ.get("EXTASM_LINGER", "60")))
    sys.exit(0)
if mode == "stream":
    with open(os.environ["EXTASM_STREAM"], "rb") as f:
        sys.stdout.buffer.write(f.read())
    sys.exit(0)
prog = os.environ["EXTASM_UASM"]
# The module takes its name from argv[0], so the records name this program.
os.execv(prog, [sys.argv[0]] + sys.argv[1:])
