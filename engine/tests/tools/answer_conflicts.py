#!/usr/bin/env python3
"""Runs a module program in recover mode with its answers on descriptor 3
(-t 3) and answers each existing-file conflict line it writes on standard
error with the next letter given. Usage:
  answer_conflicts.py PREFIX STREAM LETTERS PROGRAM ARGS...
Prints one line per conflict (the name), then "exit N"."""
import os
import subprocess
import sys

prefix, stream, letters = sys.argv[1], sys.argv[2], list(sys.argv[3])
# The read end of the answer pipe becomes descriptor 3 here, and the child
# inherits exactly that descriptor.
r, w = os.pipe()
while w == 3 or r == 3:
    w2 = os.dup(w) if w == 3 else w
    r2 = os.dup(r) if r == 3 else r
    if w2 != w:
        os.close(w)
    if r2 != r:
        os.close(r)
    r, w = r2, w2
os.dup2(r, 3)
os.close(r)
with open(stream, "rb") as inp:
    p = subprocess.Popen(sys.argv[4:] + ["-t", "3"], stdin=inp, stderr=subprocess.PIPE, pass_fds=(3,))
os.close(3)
for raw in p.stderr:
    line = raw.decode(errors="replace").rstrip("\n")
    if line.startswith(prefix):
        print(line[len(prefix):], flush=True)
        answer = letters.pop(0) if letters else "n"
        os.write(w, (answer + "\n").encode())
os.close(w)
print("exit %d" % p.wait())
