#!/usr/bin/env python3
"""Save streams for the small built-in modules, built with the save-stream
encoder of the client's tests: writes the bytes of one named stream to a file.
usage: small_streams.py ORACLE_DIR NAME OUT [ARGS...]"""
import sys

sys.path.insert(0, sys.argv[1])
import savestream as ss  # noqa: E402


def raw(length, size):
    """One chunk-form raw record for D:\\out\\dev.img with "-L<length>"."""
    mods = (["rawasm", "-L" + length],) if length else (["rawasm"],)
    data = ss.pattern(size)
    return ss.record("D:\\out\\dev.img", 0x20, size, mods=mods) + ss.chunks(data) + ss.u32(0)


def rawsec(length, size):
    """The same record in section form: the data in file-data sections of at
    most 4000 bytes, then the end section."""
    mods = (["rawasm", "-L" + length],) if length else (["rawasm"],)
    data = ss.pattern(size)
    out = ss.record("D:\\out\\dev.img", 0x20 | ss.SECTIONS, size, mods=mods)
    for off in range(0, size, 4000):
        out += ss.file_data(data[off:off + 4000], 0)
    return out + ss.end() + ss.u32(0)


def holey(size, pieces):
    """An old sparse chunk-form record for D:\\out\\sparse.bin: pieces of
    "offset:length" (length -1: a chunk of 2 bytes, too short for its offset).
    Also writes the file the recover must produce, built with os calls."""
    out = b""
    for p in pieces:
        off, n = (int(x) for x in p.split(":"))
        if n < 0:
            out += ss.u32(1) + ss.opaque(b"xy")
            continue
        out += ss.u32(1) + ss.opaque(ss.u32(off) + ss.pattern(n, off & 0xFF))
    return ss.record("D:\\out\\sparse.bin", 0x20, size, mods=(["holey"],)) + out + ss.u32(0) + ss.u32(0) + ss.u32(0)


def holey_expected(path, size, pieces):
    import os
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    last = 0
    for p in pieces:
        off, n = (int(x) for x in p.split(":"))
        os.pwrite(fd, ss.pattern(n, off & 0xFF), off)
        last = off + n
    if last < size:  # the file gets its size through a zero last byte
        os.pwrite(fd, b"\0", size - 1)
    os.close(fd)


def holes(path):
    """The data runs of a file through SEEK_DATA / SEEK_HOLE."""
    import os
    fd = os.open(path, os.O_RDONLY)
    end = os.fstat(fd).st_size
    runs, pos = [], 0
    while pos < end:
        try:
            d = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            break
        h = os.lseek(fd, d, os.SEEK_HOLE)
        runs.append("%d-%d" % (d, h))
        pos = h
    os.close(fd)
    print(" ".join(runs))


def test_words(path, total):
    """Checks that the stream holds test-data sections (0x1F00) one after the
    other whose data are the big-endian words 0, 4, 8 ... of total bytes."""
    import struct
    d = open(path, "rb").read()
    words = b"".join(struct.pack(">I", i) for i in range(0, total, 4))
    # The first section: its type word, a length, then the words 0 and 4.
    p = 0
    while True:
        p = d.find(struct.pack(">I", 0x1F00), p)
        if p < 0 or d[p + 8:p + 16] == struct.pack(">II", 0, 4):
            break
        p += 1
    if p < 0:
        raise SystemExit("no test data")
    while words:
        t, n = struct.unpack(">II", d[p:p + 8])
        if t != 0x1F00 or d[p + 8:p + 8 + n] != words[:n]:
            raise SystemExit("mismatch at stream offset %d" % p)
        words = words[n:]
        p += 8 + n
    print("ok")


def main():
    name, out, args = sys.argv[2], sys.argv[3], sys.argv[4:]
    if name == "raw":
        data = raw(args[0], int(args[1]))
    elif name == "rawsec":
        data = rawsec(args[0], int(args[1]))
    elif name == "holey":
        data = holey(int(args[0]), args[2:])
        holey_expected(args[1], int(args[0]), args[2:])
    elif name == "words":
        test_words(out, int(args[0]))
        return
    elif name == "runs":
        holes(out)
        return
    else:
        raise SystemExit("unknown stream " + name)
    with open(out, "wb") as f:
        f.write(data)


main()
