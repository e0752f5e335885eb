#!/usr/bin/env python3
"""Runs a module program in recover mode on a terminal of its own (a pty
as its controlling terminal, the stream on standard input) and answers each
existing-file question it asks there with the next letter given. Usage:
  console_answers.py STREAM LETTERS PROGRAM ARGS...
Prints one line per question (as asked), then "exit N". Bounded: the
program is killed after 30 s."""
import os
import pty
import select
import signal
import sys
import time

stream, letters = sys.argv[1], list(sys.argv[2])
pid, master = pty.fork()
if pid == 0:
    fd = os.open(stream, os.O_RDONLY)
    os.dup2(fd, 0)
    os.close(fd)
    # What the program writes on standard error stays off the terminal.
    err = os.open(os.devnull, os.O_WRONLY)
    os.dup2(err, 2)
    os.execv(sys.argv[3], sys.argv[3:])
deadline = time.monotonic() + 30
seen = b""
while time.monotonic() < deadline:
    r, _, _ = select.select([master], [], [], 0.2)
    if not r:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            print("exit ended-unseen")
            sys.exit(0)
        continue
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    seen += data
    while b"? " in seen:
        question, seen = seen.split(b"? ", 1)
        # The terminal echoes the answers: the question is the last line.
        last = question.replace(b"\r", b"\n").split(b"\n")[-1]
        print(last.decode(errors="replace").strip() + "?", flush=True)
        answer = letters.pop(0) if letters else "n"
        os.write(master, (answer + "\n").encode())
else:
    os.kill(pid, signal.SIGKILL)
_, status = os.waitpid(pid, 0)
print("exit %d" % (os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1))
