#!/usr/bin/env python3
"""Stand-in port mapper for broadcast calls (socket, struct only).

Listens on one UDP address and answers PMAPPROC_CALLIT (program 100000
version 2 procedure 5) for one remote program, version and procedure with
empty arguments, as a port mapper does for a registered null procedure:
the reply carries the program's port and empty results. Every call's bytes
are checked against RFC 1833's layout; each call is logged as one line
("callit ok" or "callit bad: <why>"); a bad call gets no answer.

usage: pmap_callit.py ADDR PORT LOG [PROG VERS PROC ANSWER_PORT]
Prints "port=PORT" when ready; ends on SIGTERM or after 60 s.
"""
import select
import signal
import socket
import struct
import sys
import time

PMAP_PROG, PMAP_VERS, CALLIT = 100000, 2, 5


def check(d, want):
    """The reason a call is not the one wanted, or ''. Returns (why, xid)."""
    if len(d) < 40:
        return "short", 0
    xid, mtype, rpcvers, prog, vers, proc = struct.unpack(">6I", d[:24])
    if (mtype, rpcvers, prog, vers, proc) != (0, 2, PMAP_PROG, PMAP_VERS, CALLIT):
        return "header %d %d %d %d %d" % (mtype, rpcvers, prog, vers, proc), xid
    p = 24
    for what in ("cred", "verf"):
        if len(d) < p + 8:
            return "short " + what, xid
        flavor, n = struct.unpack(">2I", d[p:p + 8])
        if n > 400 or len(d) < p + 8 + ((n + 3) & ~3):
            return "bad " + what, xid
        p += 8 + ((n + 3) & ~3)
    if len(d) != p + 16:
        return "argument bytes %d" % (len(d) - p), xid
    rprog, rvers, rproc, alen = struct.unpack(">4I", d[p:p + 16])
    if (rprog, rvers, rproc, alen) != want:
        return "remote %d %d %d %d" % (rprog, rvers, rproc, alen), xid
    return "", xid


def main():
    addr, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    prog, vers, proc, answer = (int(x) for x in (sys.argv[4:8] or (390109, 2, 0, 7777)))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    out = open(log, "a", buffering=1)
    print("port=%d" % s.getsockname()[1], flush=True)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        r, _, _ = select.select([s], [], [], 0.5)
        if not r:
            continue
        d, sender = s.recvfrom(9000)
        why, xid = check(d, (prog, vers, proc, 0))
        out.write("callit %s from %s\n" % ("bad: " + why if why else "ok", sender[0]))
        if why:
            continue
        # Accepted reply, null verifier, success; port, then empty results.
        s.sendto(struct.pack(">8I", xid, 1, 0, 0, 0, 0, answer, 0), sender)


main()
