#!/usr/bin/env python3
"""Independent encoder of the save-stream formats, written from their field
tables with Python's struct module. Prints the bytes of one named case as
hex; the C++ tests build the same values through libcbx and compare."""
import struct
import sys


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def opaque(b):
    return u32(len(b)) + pad(b)


def string(s):
    return opaque(s.encode())


def chain(nodes, enc):
    out = b""
    for i, n in enumerate(nodes):
        out += enc(n) + u32(1 if i + 1 < len(nodes) else 0)
    return out


def opt_chain(nodes, enc):
    return u32(0) if not nodes else u32(1) + chain(nodes, enc)


def asmrec(node):
    names, arg = node
    return opt_chain(names, string) + (u32(0) if arg is None else u32(1) + string(arg))


def dosattr(attrs, mtime, size, entries):
    return u32(attrs) + u32(mtime) + u32(size) + opt_chain(entries, string)


def osaverec(name, fid, ar, catype, cattr):
    return string(name) + opaque(fid) + opt_chain(ar, asmrec) + u32(catype) + opaque(cattr)


def pattern(n, seed=3):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


CLEAR = 0x03175800
WRAPPED = 0x09265900
NAME = "C:\\dir\\file.txt"
FID = b"\x01\x02\x03"
AR = [(["asm", "gz"], "-x"), (["b"], None)]
CATTR = dosattr(0x21, 5, 9, ["a", "b"])
TAIL = osaverec(NAME, FID, AR, 0x11168805, CATTR)


def bsa_descriptor():
    return (u32(2) + string("bsaowner") + string("appowner") + string("/space") + string("/path/obj")
            + u32(1700000000) + u32(1) + u32(0x1234) + u32(0x5678) + string("lg") + string("cg")
            + u32(0) + u32(20000) + string("rt") + u32(3) + u32(4) + string("desc") + string("info")
            + opaque(b"DATA!"))


def asdf_chunked(sec_type, data, allowance):
    section = u32(sec_type) + u32(len(data)) + data
    n = len(section)
    out, sent, first = b"", 0, True
    while sent < n:
        piece = min(n - sent, allowance + 8192 if first else 8192)
        out += u32(1) + u32(piece) + pad(section[sent:sent + piece])
        sent += piece
        first = False
    return out


def bucket_wrap(record):
    out = b""
    slices = [record[i:i + 8192] for i in range(0, len(record), 8192)] or [b""]
    for i, s in enumerate(slices):
        if i:
            out += u32(1)
        out += opaque(s)
    return out


def ichunk_info():
    return b"".join(u32(w) for w in (0, 1, 4096, 65536, 8, 64, 16, 7)) + bytes(range(128)) \
        + u32(3) + u32(0x77) + u32(0x78)


FILE_SIZES = [20000, 3, 70000]


def savestream():
    """Three files as save-file headers, sections of at most 8192 bytes,
    end sections with checksums, then the end of the stream."""
    out = b""
    for i, size in enumerate(FILE_SIZES):
        data = pattern(size, i)
        out += (u32(1) + u32(CLEAR) + u32(0) + u32(i * 1000) + u32(0) + u32(1700000000) + u32(1)
                + osaverec("/data/file%d" % i, b"", [(["asm"], None)], 0x11168805,
                           dosattr(0x20, 1700000000, size, [])))
        for off in range(0, size, 8192):
            piece = data[off:off + 8192]
            out += u32(0x34) + u32(len(piece)) + pad(piece)
        out += u32(0) + u32(0) + u32(0x1000 + i)
    return out + u32(0)


def cases():
    return {
        "sfhead_clear": u32(1) + u32(CLEAR) + u32(7) + u32(100) + u32(200) + u32(0x5F000000) + u32(3) + TAIL,
        "sfhead_wrapped": u32(1) + u32(WRAPPED) + u32(7) + u32(100) + u32(200) + u32(0x5F000000) + opaque(TAIL),
        "sfhead_session": u32(1) + u32(CLEAR) + u32(0) + u32(4096) + u32(0) + u32(0x60000000) + u32(13)
        + osaverec("f", b"", [(["asm"], None)], 0x08061966, bsa_descriptor()),
        "dosattr_empty": dosattr(0x10, 1, 2, []),
        "dosattr_ab": dosattr(0x10, 1, 2, ["a", "b"]),
        "bsa_descriptor": bsa_descriptor(),
        "asdf_type5": u32(5) + u32(3) + b"abc\0",
        "asdf_separate": u32(0x34) + u32(6) + b"ABCDEF\0\0",
        "asdf_chunked_20000": asdf_chunked(0x34, pattern(20000), 4),
        "asdf_chunked_small": asdf_chunked(0x22, pattern(10), 8),
        "savefile_fini": u32(0) + u32(0) + u32(0xDEADBEEF),
        "bucket_20000": bucket_wrap(pattern(20000)),
        "bucket_empty": bucket_wrap(b""),
        "bucket_8192": bucket_wrap(pattern(8192)),
        "ichunk_info": ichunk_info(),
        "savestream_3files": savestream(),
    }


if __name__ == "__main__":
    c = cases()
    if len(sys.argv) != 2 or sys.argv[1] not in c:
        sys.exit("usage: savestream.py CASE (one of %s)" % ", ".join(sorted(c)))
    sys.stdout.write(c[sys.argv[1]].hex())
