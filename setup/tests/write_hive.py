#!/usr/bin/env python3
"""Writes a hive file of the registry store's text form: the old
single-instance key with a version and one sub-key.

usage: write_hive.py <file> <version>
"""
import sys


def esc(b):
    return "".join(chr(c) if 0x21 <= c <= 0x7E and c not in (0x25, 0x5C) else "%%%02X" % c for c in b)


path, version = sys.argv[1:3]
lines = ["ntshim-registry 1", "K \\",
         "V 1 :Version :" + esc(version.encode() + b"\0"),
         "V 4 :Number :" + esc((7).to_bytes(4, "little")),
         "K \\Setup", "V 1 :Installed :" + esc(b"Old Install\0")]
with open(path, "w", encoding="ascii", newline="\n") as f:
    f.write("\n".join(lines) + "\n")
