#!/usr/bin/env python3
"""Reads a protocol trace file of the SQL runtime, binary or text.

Binary: "SQLI", big-endian long 1, then records: "CS"/"SC" with a
big-endian long count, an 8-byte little-endian double time and the bytes;
"MT" with 8 bytes of a NUL-padded hexadecimal address; "SF"/"CF" with a
big-endian long process id.

Text: "\\r\\n C->S (%#x) %d\\r\\n" (sent, one blank before the count) and
"\\r\\n S->C (%#lx)  %d\\r\\n" (received, two blanks), each followed by the
bytes as "  %2x" with "\\r\\n" after every 16th; "\\nCLIENT THREAD OSTCB
ADDRESS: 0x%s\\n"; "\\r\\n C->F FORKED PROCESS PID %d\\r\\n" and the "S->F" form.

Prints one line per record: "CS <hex>", "SC <hex>", "MT <address>",
"CF <pid>" or "SF <pid>"; exits 1 with a message on a malformed file.
"""
import re
import struct
import sys
import time


def fail(msg):
    print("malformed: " + msg)
    sys.exit(1)


def read_binary(data):
    if data[:4] != b"SQLI" or struct.unpack(">i", data[4:8])[0] != 1:
        fail("header")
    at, out, last = 8, [], 0.0
    now = time.time()
    while at < len(data):
        tag = data[at:at + 2]
        at += 2
        if tag in (b"CS", b"SC"):
            if at + 12 > len(data):
                fail("short data record")
            n = struct.unpack(">i", data[at:at + 4])[0]
            t = struct.unpack("<d", data[at + 4:at + 12])[0]
            at += 12
            if n < 0 or at + n > len(data):
                fail("count")
            if not (now - 86400 < t < now + 86400) or t < last:
                fail("time %r" % t)
            last = t
            out.append("%s %s" % (tag.decode(), data[at:at + n].hex()))
            at += n
        elif tag == b"MT":
            addr = data[at:at + 8]
            at += 8
            text = addr.rstrip(b"\0").decode()
            if len(addr) != 8 or not re.fullmatch(r"[0-9a-f]+", text):
                fail("thread mark")
            out.append("MT " + text)
        elif tag in (b"SF", b"CF"):
            out.append("%s %d" % (tag.decode(), struct.unpack(">i", data[at:at + 4])[0]))
            at += 4
        else:
            fail("tag %r at %d" % (tag, at - 2))
    return out


HEAD = re.compile(r"\r\n (?:(C->S) \((0|0x[0-9a-f]+)\) (\d+)|(S->C) \((0|0x[0-9a-f]+)\)  (\d+))\r\n")
THREAD = re.compile(r"\nCLIENT THREAD OSTCB ADDRESS: 0x([0-9a-f]+)\n")
FORK = re.compile(r"\r\n ([SC])->F FORKED PROCESS PID (\d+)\r\n")


def read_text(text):
    at, out = 0, []
    while at < len(text):
        m = THREAD.match(text, at)
        if m:
            out.append("MT " + m.group(1))
            at = m.end()
            continue
        m = FORK.match(text, at)
        if m:
            out.append("%sF %s" % (m.group(1), m.group(2)))
            at = m.end()
            continue
        m = HEAD.match(text, at)
        if not m:
            fail("record at %d: %r" % (at, text[at:at + 30]))
        tag = "CS" if m.group(1) else "SC"
        n = int(m.group(3) or m.group(6))
        at = m.end()
        got = bytearray()
        for i in range(n):
            cell = text[at:at + 4]
            if not re.fullmatch(r"  [ 0-9a-f][0-9a-f]", cell):
                fail("byte %d of a record: %r" % (i, cell))
            got.append(int(cell, 16))
            at += 4
            if (i + 1) % 16 == 0:
                if text[at:at + 2] != "\r\n":
                    fail("line end after 16 bytes")
                at += 2
        out.append("%s %s" % (tag, got.hex()))
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    lines = read_binary(data) if data[:4] == b"SQLI" else read_text(data.decode("latin-1"))
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
