#!/usr/bin/env python3
"""Writes a compiled message file from its documented layout.

usage: mkdxm.py OUT MAGIC ENTRIES_JSON
MAGIC is 0xFE68 (8-byte entries: >h number, >h length, >I offset) or 0xFE69
(10-byte entries: >i number, >h length, >I offset). ENTRIES_JSON is a list of
[number, text] or [number, text, length] (a length that overrides the text's
own, for broken files). Entries are sorted by number (signed); texts follow
the index in that order, not terminated. The count is the entry count.
"""
import json
import struct
import sys


def main():
    out, magic, entries = sys.argv[1], int(sys.argv[2], 16), json.loads(sys.argv[3])
    entries.sort(key=lambda e: e[0])
    long_form = magic == 0xFE69
    esize = 10 if long_form else 8
    head = struct.pack(">HH", magic, len(entries))
    offset = 4 + esize * len(entries)
    index, texts = b"", b""
    for e in entries:
        data = e[1].encode("latin-1")
        length = e[2] if len(e) > 2 else len(data)
        if long_form:
            index += struct.pack(">ihI", e[0], length, offset + len(texts))
        else:
            index += struct.pack(">hhI", e[0], length, offset + len(texts))
        texts += data
    with open(out, "wb") as f:
        f.write(head + index + texts)


if __name__ == "__main__":
    main()
