#!/usr/bin/env python3
"""Independent reader of an XBSA save stream, written from the layouts of
the save-file header, the save record, the object descriptor, the ASDF
sections and the section filters, with Python's struct module.

    xbsastream.py STREAM OUTDIR

For every object it writes OUTDIR/<n>.data with the object's data bytes and
prints one JSON line describing it. The CRC wrapper is checked with the
POSIX cksum algorithm, scrambling is undone (XOR with 4B 96 2D E1). The
compressor of the system is not zlib: a compressed section is checked for
its framing and its CRC only, and its data is reported as not expanded.
Exit status 0 when the stream parsed to its end and every CRC matched."""
import json
import os
import struct
import sys

XLATE = bytes([0x4B, 0x96, 0x2D, 0xE1])


def crc_table():
    t = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
        t.append(c & 0xFFFFFFFF)
    return t


TABLE = crc_table()


def cksum(data):
    c = 0
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ TABLE[(c >> 24) ^ b]
    n = len(data)
    while n:
        c = ((c << 8) & 0xFFFFFFFF) ^ TABLE[(c >> 24) ^ (n & 0xFF)]
        n >>= 8
    return (~c) & 0xFFFFFFFF


class Reader:
    def __init__(self, data):
        self.d = data
        self.p = 0

    def u32(self):
        if self.p + 4 > len(self.d):
            raise EOFError("stream ends inside a word at %d" % self.p)
        v = struct.unpack_from(">I", self.d, self.p)[0]
        self.p += 4
        return v

    def raw(self, n):
        if self.p + n > len(self.d):
            raise EOFError("stream ends inside %d bytes at %d" % (n, self.p))
        b = self.d[self.p:self.p + n]
        self.p += (n + 3) & ~3
        return b

    def opaque(self, limit):
        n = self.u32()
        if n > limit:
            raise ValueError("counted bytes of %d over %d" % (n, limit))
        return self.raw(n)

    def string(self, limit):
        return self.opaque(limit).decode("utf-8", "replace")


def descriptor(b):
    r = Reader(b)
    d = {"version": r.u32(), "bsaObjectOwner": r.string(64), "appObjectOwner": r.string(64),
         "objectSpaceName": r.string(1024), "pathName": r.string(1024), "createTime": r.u32(),
         "copyType": r.u32(), "restoreOrder": [r.u32(), r.u32()], "lGName": r.string(31),
         "copyGpName": r.string(31), "objectSize": [r.u32(), r.u32()], "resourceType": r.string(31),
         "objectType": r.u32(), "objectStatus": r.u32(), "description": r.string(256),
         "objectInfo": r.string(512)}
    d["opaque"] = r.opaque(1 << 30).hex()
    if r.p != len(b):
        raise ValueError("descriptor has %d bytes left over" % (len(b) - r.p))
    return d


def unwrap(typ, data, report):
    """Peels the filters of one section: (inner type, bytes or None)."""
    chain = []
    while True:
        chain.append("%04x" % typ)
        if typ == 0x1700:
            stored = struct.unpack_from(">I", data, 0)[0]
            inner = data[4:]
            ityp, ilen = struct.unpack_from(">II", inner, 0)
            if cksum(inner[:ilen]) != stored:
                report["crc_failures"] += 1
            typ, data = ityp, inner[8:8 + ilen]
        elif typ == 0x1400:
            ityp, ilen = struct.unpack_from(">II", data, 0)
            body = bytearray(data[8:])
            for i in range(len(body)):
                body[i] ^= XLATE[i % 4]
            typ, data = ityp, bytes(body[:ilen])
        elif typ == 0x1600:
            ityp, ilen = struct.unpack_from(">II", data, 0)
            chain.append("%04x" % ityp)
            report["compressed_bytes"] += ilen
            return ityp, None, chain
        else:
            return typ, data, chain


def main():
    stream, outdir = sys.argv[1], sys.argv[2]
    r = Reader(open(stream, "rb").read())
    ok = True
    n = 0
    while r.p < len(r.d):
        more = r.u32()
        if more == 0:
            break
        magic, word3 = r.u32(), r.u32()
        if magic != 0x03175800:
            raise ValueError("magic 0x%08x at object %d" % (magic, n))
        words = [r.u32() for _ in range(4)]
        name = r.string(1024)
        fid = r.opaque(1024)
        if r.u32() != 0:
            raise ValueError("module records in an XBSA save record")
        catype = r.u32()
        cattr = r.opaque(8192)
        copy_id = list(struct.unpack(">II", fid)) if len(fid) == 8 else None
        report = {"object": n, "word3": word3, "words": words, "name": name, "catype": catype,
                  "copy_id": copy_id, "descriptor": descriptor(cattr), "chains": [], "crc_failures": 0,
                  "compressed_bytes": 0, "bytes": 0}
        out = bytearray()
        while True:
            typ, length = r.u32(), r.u32()
            if typ < 256:
                if typ != 0 or length != 0:
                    raise ValueError("end marker %d %d" % (typ, length))
                report["checksum"] = r.u32()
                break
            data = r.raw(length)
            ityp, body, chain = unwrap(typ, data, report)
            if body is not None and ityp != 0x3400:
                raise ValueError("inner section type 0x%04x" % ityp)
            if chain not in report["chains"]:
                report["chains"].append(chain)
            if body is not None:
                out += body
        report["bytes"] = len(out)
        with open(os.path.join(outdir, "%d.data" % n), "wb") as f:
            f.write(out)
        ok = ok and report["crc_failures"] == 0
        print(json.dumps(report, sort_keys=True))
        n += 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
