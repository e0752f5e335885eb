#!/usr/bin/env python3
"""Runs a program on a terminal of its own (a pty with echo off) and types
an answer after each prompt it shows, in order. Usage:
  answer_on_pty.py SCRIPT PROGRAM ARGS...
SCRIPT holds one step a line, "prompt<TAB>answer"; the prompt is looked for
after the previous step's prompt, the answer is typed with a newline ("^D"
types the end of input instead). Prints what the program showed, then
"answered N" and "exit N" (-1: killed or ended by a signal). Bounded: the
program is killed after 20 s."""
import os
import pty
import select
import signal
import sys
import termios
import time

steps = []
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f.read().split("\n"):
        if line:
            prompt, _, answer = line.partition("\t")
            steps.append((prompt.encode(), b"\x04" if answer == "^D" else answer.encode() + b"\n"))

pid, master = pty.fork()
if pid == 0:
    attrs = termios.tcgetattr(0)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(0, termios.TCSANOW, attrs)
    os.execv(sys.argv[2], sys.argv[2:])

screen, seen, answered, status = b"", 0, 0, None
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    r, _, _ = select.select([master], [], [], 0.05)
    if not r:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            status = os.WEXITSTATUS(st) if os.WIFEXITED(st) else -1
            break
        continue
    try:
        data = os.read(master, 4096)
    except OSError:  # the program closed the terminal
        break
    if not data:
        break
    screen += data
    while answered < len(steps):
        at = screen.find(steps[answered][0], seen)
        if at < 0:
            break
        seen = at + len(steps[answered][0])
        os.write(master, steps[answered][1])
        answered += 1

while status is None and time.monotonic() < deadline:
    done, st = os.waitpid(pid, os.WNOHANG)
    if done == pid:
        status = os.WEXITSTATUS(st) if os.WIFEXITED(st) else -1
    else:
        time.sleep(0.01)
if status is None:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    status = -1
sys.stdout.write(screen.decode(errors="replace").replace("\r\n", "\n"))
print("\nanswered %d\nexit %d" % (answered, status))
