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


# ---- Streams for the engine's recover loop (files on drive E:) ----------

SECTIONS = 0x20000000
NTSTREAM = 0x00800000
NAME_FOLLOWS = 0x40000000
NO_DATA = 0x08000000
MTIME = 1000000000


def record(name, attrs, size, mods=(["asm"],), catype=0x11168805, magic=CLEAR):
    ar = [(list(m), None) for m in mods]
    return (u32(1) + u32(magic) + u32(0) + u32(0) + u32(0) + u32(MTIME) + u32(1)
            + osaverec(name, b"", ar, catype, dosattr(attrs, MTIME, size, [])))


def section(t, data):
    return u32(t) + u32(len(data)) + pad(data)


def file_data(data, rel=0):
    return section(0x0100, u32(rel) + data)


def end(checksum=0):
    return u32(0) + u32(0) + u32(checksum)


def chunks(data, size=9000):
    out = b""
    for off in range(0, len(data), size):
        out += u32(1) + opaque(data[off:off + size])
    return out + u32(0) + u32(0)  # FALSE, then the checksum word


def ntattr(times, sd=b""):
    return section(0x1B00, b"".join(u32(t) for t in times) + sd)


def sid(authority, subs):
    return bytes([1, len(subs)]) + authority.to_bytes(6, "big") + b"".join(struct.pack("<I", x) for x in subs)


def descriptor():
    """Self-relative: owner S-1-22-1-0, group S-1-22-2-0, a DACL allowing
    Everyone read (0x1) and the owner read and write (0x3)."""
    owner, group = sid(22, [1, 0]), sid(22, [2, 0])
    aces = b""
    for mask, who in ((0x3, owner), (0x1, group), (0x1, sid(1, [0]))):
        aces += bytes([0, 0]) + struct.pack("<HI", 8 + len(who), mask) + who
    acl = bytes([2, 0]) + struct.pack("<HHH", 8 + len(aces), 3, 0) + aces
    off_owner = 20
    off_group = off_owner + len(owner)
    off_dacl = off_group + len(group)
    head = bytes([1, 0]) + struct.pack("<HIIII", 0x8004, off_owner, off_group, 0, off_dacl)
    return head + owner + group + acl


def stream_id(sid_, data, name=b""):
    return struct.pack("<IIIII", sid_, 0, len(data) & 0xFFFFFFFF, len(data) >> 32, len(name)) + name + data


# Times of the attribute section: access, write, creation (low, high).
FT = 116444736000000000 + MTIME * 10000000
TIMES = [FT & 0xFFFFFFFF, FT >> 32, (FT + 10000000) & 0xFFFFFFFF, (FT + 10000000) >> 32, 0, 0]


def recover_stream():
    out = b""
    # Chunk form (no section bit).
    out += record("E:\\r\\chunk.txt", 0x20, 20000) + chunks(pattern(20000))
    # Old format (chunk form) without a name section: upper case before any data.
    out += record("E:\\r\\Mixed.TXT", 0x20, 5, catype=0x11168803) + chunks(b"mixed")
    # NT attributes with a descriptor.
    out += record("E:\\r\\sd.txt", 0x20 | SECTIONS, 2) + ntattr(TIMES, descriptor()) + file_data(b"sd") + end()
    # Name section: the file is created under its saved case.
    out += (record("E:\\r\\casename.txt", 0x20 | SECTIONS | NAME_FOLLOWS, 4) + section(0x1D00, b"CaseName.txt")
            + file_data(b"case") + end())
    # Backup-stream sections: a data stream and an alternate stream.
    bs = stream_id(1, b"through backupwrite") + stream_id(4, b"alt", ":x:$DATA".encode("utf-16le"))
    out += record("E:\\r\\stream.txt", 0x20 | SECTIONS | NTSTREAM, 0) + section(0x1C00, bs[:30]) + section(0x1C00, bs[30:]) + end()
    # No data saved: nothing is created.
    out += record("E:\\r\\nodata.txt", 0x20 | SECTIONS | NO_DATA, 3) + end()
    # An unknown module: reported, its data read past.
    out += record("E:\\r\\unknown.txt", 0x20 | SECTIONS, 3, mods=(["nosuchasm"],)) + file_data(b"abc") + end()
    # A sparse file past 4 GiB: the size mark 0xFFFFFFFF.
    out += (record("E:\\r\\big.bin", 0x20 | SECTIONS, 0xFFFFFFFF) + file_data(b"head")
            + file_data(b"mid!", 0x7FFFFFFC) + file_data(b"tail", 0x7FFFFFFC) + end())
    # A last plain file shows the stream was followed to its end.
    out += record("E:\\r\\last.txt", 0x20 | SECTIONS, 4) + file_data(b"last") + end()
    return out + u32(0)


def external_chunks():
    # What an external module program writes: chunk-form records naming it.
    # (the magic of sections in pieces: a filtering parent rewraps them).
    def head(name, size):
        rec = osaverec(name, b"", [(["extasm"], None)], 0x11168805, dosattr(0x20, MTIME, size, []))
        return u32(1) + u32(WRAPPED) + u32(0) + u32(0) + u32(0) + u32(MTIME) + opaque(rec)
    out = head("C:\\ext1.sh", 20000) + chunks(pattern(20000))
    out += head("C:\\ext2.sh", 5) + chunks(b"short")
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
        "recover_stream": recover_stream(),
        "external_chunks": external_chunks(),
    }


if __name__ == "__main__":
    c = cases()
    if len(sys.argv) != 2 or sys.argv[1] not in c:
        sys.exit("usage: savestream.py CASE (one of %s)" % ", ".join(sorted(c)))
    sys.stdout.write(c[sys.argv[1]].hex())
