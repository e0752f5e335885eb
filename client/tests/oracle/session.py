#!/usr/bin/env python3
"""Independent model of what a save session puts on the wire, written with
Python's struct module from the record tables: the session start requests
of the save protocol, the media daemon's save-set start, and the save
streams of direct saves, also when a save set is cut into continued save
sets. Prints hex (one line per item) for the C++ tests to compare.

  session.py start15 CLIENT MODE WORD ESIZE EXPIRY STIME SSNAME LEVEL [ATTR=VAL ...]
  session.py start1 CLIENT MODE WORD ESIZE EXPIRY STIME SSNAME LEVEL
  session.py sstart SAVETIME CLIENT NAME LEVEL NFILES EXPIRY TIME SSID
  session.py direct SAVETIME APPID CUTOFF SSID FILESIZE...
      -> "set <hex>" per save set, "mark <ssid> <word>" per file mark,
         "size <n>", "files <n>"
  session.py indirect SAVETIME APPID FILESIZE...
      -> the stream one save call carries
"""
import struct
import sys

CLEAR = 0x03175800
DOS = 0x11168805
CONT = 0x69696969
MARK_INTERVAL = 524288
PIECE = 8192


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def opaque(b):
    return u32(len(b)) + pad(b)


def string(s):
    return opaque(s.encode())


def chain(nodes, enc):
    return b"".join(enc(n) + u32(1 if i + 1 < len(nodes) else 0) for i, n in enumerate(nodes))


def opt_chain(nodes, enc):
    return u32(0) if not nodes else u32(1) + chain(nodes, enc)


def attr(a):
    name, values = a
    return string(name) + opt_chain(values, string)


def ctxstart(mode, word, esize, expiry, stime, ssname, level):
    return u32(mode) + u32(word) + u32(esize) + u32(expiry) + u32(stime) + string(ssname) + u32(level + 3)


def dosattr(size):
    return u32(0x20) + u32(1700000000) + u32(size) + u32(0)


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def header(offset, savetime, appid, name, catype, cattr):
    # more, magic, third word; the clear save record with no file id and
    # no module records.
    return (u32(1) + u32(CLEAR) + u32(0) + u32(offset) + u32(0) + u32(savetime) + u32(appid)
            + string(name) + opaque(b"") + u32(0) + u32(catype) + opaque(cattr))


class Direct:
    """The books of a direct save: byte counts, cuts at the cut-off, the
    records' lengths and the file marks."""

    def __init__(self, savetime, appid, cutoff, ssid):
        self.savetime, self.appid, self.cutoff, self.ssid = savetime, appid, cutoff, ssid
        self.sets = [b""]
        self.marks = []
        self.nfiles = 0
        self.prev_files = 0
        self.prev_kb = 0
        self.mark_bytes = 0
        self.rec_offset = 0
        self.cutting = False

    def put(self, b):
        self.sets[-1] += b

    def nbytes(self):
        return len(self.sets[-1])

    def close_record(self):
        length = self.nbytes() - self.rec_offset
        self.mark_bytes += length
        if self.cutting or self.mark_bytes <= MARK_INTERVAL:
            return
        self.marks.append((self.ssid, self.nfiles))
        self.mark_bytes = 0

    def start_file(self, name, cattr, catype=DOS):
        self.rec_offset = self.nbytes()
        self.put(header(self.rec_offset, self.savetime, self.appid, name, catype, cattr))
        self.nfiles += 1

    def cut(self):
        self.cutting = True
        self.close_record()
        cont = "<continued save file from ssid %9d, savetime %9d>" % (self.ssid, self.savetime)
        self.prev_kb += (self.nbytes() + 1023) // 1024
        self.prev_files += self.nfiles
        self.nfiles = 0
        self.sets.append(b"")
        self.ssid += 1
        self.savetime += 1
        self.start_file(cont, b"", CONT)
        self.prev_files -= 1
        self.cutting = False

    def section(self, piece):
        if self.nbytes() >= self.cutoff:
            self.cut()
        self.put(u32(0x34) + u32(len(piece)) + pad(piece))

    def file(self, i, size):
        data = pattern(size, i)
        self.start_file("/data/file%d" % i, dosattr(size))
        for off in range(0, size, PIECE):
            self.section(data[off:off + PIECE])
        self.put(u32(0) + u32(0) + u32(0x1000 + i))
        self.close_record()

    def end(self):
        files = self.nfiles + self.prev_files
        n = self.nbytes()
        size = -(self.prev_kb + (n + 1023) // 1024) if self.prev_kb or n >= 1 << 31 else n
        self.put(u32(0))
        return size, files


def main(argv):
    cmd = argv[1]
    if cmd in ("start15", "start1"):
        client, mode, word, esize, expiry, stime, ssname, level = argv[2:10]
        req = ctxstart(int(mode), int(word), int(esize), int(expiry), int(stime), ssname, int(level))
        out = string(client) + req
        if cmd == "start15":
            attrs = [(a.split("=", 1)[0], [a.split("=", 1)[1]]) for a in argv[10:]]
            out += opt_chain(attrs, attr)
        print(out.hex())
    elif cmd == "sstart":
        savetime, client, name, level, nfiles, expiry, time, ssid = argv[2:10]
        ss = (u32(0) + u32(int(savetime)) + u32(0) + u32(0) + string(client) + string(name) + u32(int(level))
              + u32(0) + u32(0) + u32(int(nfiles)) + u32(int(expiry)) + u32(0) + u32(0))
        # optional save set, the time, the save-set id in/out
        print((u32(1) + ss + u32(int(time)) + u32(int(ssid))).hex())
    elif cmd == "direct":
        savetime, appid, cutoff, ssid = (int(v) for v in argv[2:6])
        d = Direct(savetime, appid, cutoff, ssid)
        for i, size in enumerate(int(v) for v in argv[6:]):
            d.file(i, size)
        size, files = d.end()
        for s in d.sets:
            print("set " + s.hex())
        for m in d.marks:
            print("mark %d %d" % m)
        print("size %d" % size)
        print("files %d" % files)
    elif cmd == "indirect":
        savetime, appid = int(argv[2]), int(argv[3])
        out = b""
        for i, size in enumerate(int(v) for v in argv[4:]):
            data = pattern(size, i)
            out += header(0, savetime, appid, "/data/file%d" % i, DOS, dosattr(size))
            for off in range(0, size, PIECE):
                piece = data[off:off + PIECE]
                out += u32(0x34) + u32(len(piece)) + pad(piece)
            out += u32(0) + u32(0) + u32(0x1000 + i)
        print(out.hex())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
