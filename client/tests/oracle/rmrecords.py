#!/usr/bin/env python3
"""Resource-manager records (program 390109 version 2) built with struct
from the record tables; prints the hex of the case named by argv[1]."""
import struct
import sys


def w(*vals):
    return b"".join(struct.pack(">i" if v < 0 else ">I", v) for v in vals)


def s(text):
    b = text.encode()
    return struct.pack(">I", len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def attrs(pairs):
    """An optional attribute list: each attribute present-flag, name, its
    values as an optional chain, then the next attribute's flag."""
    out = b""
    for name, values in pairs:
        out += w(1) + s(name)
        for v in values:
            out += w(1) + s(v)
        out += w(0)
    return out + w(0)


def vol():
    # recword, volid, six strings, fifteen words, ssids array
    return (w(0x9001, 501) + s("VOL501") + s("tape") + s("LTO") + s("rack 1") + s("Default") + s("B501") +
            w(*range(1, 16)) + w(2, 1001, 1002))


def session():
    return s("host") + s("client") + s("/home") + s("pool") + s("") + w(*range(100, 115))


CASES = {
    "action8": lambda: w(8),
    "action5": lambda: w(5, 7, -2) + s("drive jammed"),
    "action1": lambda: w(1, 10, 20),
    "action6": lambda: w(6, 99),
    "devop": lambda: s("/dev/nst0") + s("host") + w(3) + w(4, 5, 6),
    "progress": lambda: s("a") + s("bb") + w(1, 2, 3, 4, 5, 6, 7, -8),
    "session": session,
    "event_args": lambda: w(1) + w(1700000000) + s("index") + w(4) + s("disk full"),
    "error_args": lambda: w(0) + s("cbx") + w(6) + s("hello"),
    "broker_nowishes": lambda: w(7, 0),
    "broker_wishes": lambda: w(7, 1) + w(1, 2, 3) + attrs([("pool", ["Default", "Full"]), ("x", [])]),
    "save_need": lambda: s("n1") + s("n2") + s("n3") + s("n4") + w(1, 2, 3, 4, 5) + w(9, 8, 7) + w(0),
    "newsession_nowishes": lambda: session() + w(0),
    "label": lambda: w(1, 2) + vol() + s("labelled") + w(3, 4),
    "monitor_zero": lambda: w(5, 6) + w(0, 0) + s("") * 6 + w(*([0] * 15)) + w(0) + s("ok"),
    "label_fail": lambda: w(1) + s("a") + w(2) + s("b"),
    "idxstat": lambda: s("client") + w(10, 20, 30),
    "idxprog": lambda: s("p1") + s("p2"),
    "bupdate": lambda: w(1, 2) + s("x") + s("y") + s("z"),
    # replies
    "reply_daemon": lambda: w(3, 4) + s("mmd@server"),
    "reply_unmount": lambda: w(5) + s("u1") + s("u2"),
    "reply_mount": lambda: s("VOL7") + s("mmd@s") + s("") + s("save") + w(101, 102, 103, 104, 105),
    "reply_long": lambda: w(3, 4) + struct.pack(">I", 16385) + b"a" * 16388,
    "bad_action11": lambda: w(11),
    "bad_action_neg": lambda: w(-1),
}

if __name__ == "__main__":
    sys.stdout.write(CASES[sys.argv[1]]().hex())
