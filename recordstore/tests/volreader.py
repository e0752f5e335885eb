#!/usr/bin/env python3
"""Independent reader of a record-store volume, written from the on-disk
layouts: the 8192-byte VolHdr with its 56 file entries, the page-bitmap
files and the slotted data pages of the segment files.

    volreader.py VOLUME_DIR [--clean] [--dump FILE_NAME]

Checks magic and seal, free entries, the page bitmap's size, every page of
each data file's chain (own page number, previous and next links, bitmap
bit, slot array, packed records, free offset, full-page slices) and the
entry's page and record counts. With --dump it prints one line per visible
record of the named file, in chain and slot order:
    <page> <slot> <length> <FNV-1a 64-bit hash of the content, 16 hex digits>
Exit status 0 when every check passes; failures are printed on stderr.
"""
import os
import struct
import sys

PAGE = 8192
MAGIC, SEAL = 199703, 263415
ENTRY = struct.Struct("<40s16I10i")
HEAD = struct.Struct("<40s7i")
assert HEAD.size == 68 and ENTRY.size == 144

errors = []


def fail(msg):
    errors.append(msg)


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def base36(n):
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    s = ""
    while True:
        s = digits[n % 36] + s
        n //= 36
        if n == 0:
            return s


def resolve(path):
    lnk = path + ".lnk"
    if os.path.exists(lnk):
        with open(lnk, "rb") as f:
            return f.readline().split(b"\n")[0].decode()
    return path


def read_header(vol):
    with open(os.path.join(vol, "VolHdr"), "rb") as f:
        raw = f.read()
    if len(raw) != PAGE:
        fail("VolHdr is %d bytes" % len(raw))
        sys.exit(report())
    title, magic, dirty, flags, seal, filehwm, filelwm, pps = HEAD.unpack_from(raw, 0)
    hdr = dict(title=title.split(b"\0")[0], magic=magic, dirty=dirty, flags=flags, seal=seal,
               filehwm=filehwm, filelwm=filelwm, pps=pps)
    if magic != MAGIC:
        fail("magic %d" % magic)
    if seal != SEAL:
        fail("seal %d" % seal)
    if raw[8132:] != bytes(60):
        fail("unused tail of VolHdr is not zero")
    entries = []
    for i in range(56):
        v = ENTRY.unpack_from(raw, 68 + 144 * i)
        e = dict(index=i, name=v[0].split(b"\0")[0].decode(), segmap=v[1:17], bmdirty=v[17],
                 user=v[18], openkey=v[19], kind=v[20], first=v[21], last=v[22], ipage=v[23],
                 pages=v[24], records=v[25], keys=v[26], raw=raw[68 + 144 * i:68 + 144 * (i + 1)])
        if e["kind"] == -1:
            free = bytearray(144)
            for off in (112, 116, 120, 124, 128):
                free[off:off + 4] = struct.pack("<i", -1)
            if e["raw"] != bytes(free):
                fail("free entry %d is not in the free state" % i)
        elif i > filehwm:
            fail("entry %d used above filehwm %d" % (i, filehwm))
        entries.append(e)
    return hdr, entries


def segments(e):
    return [s for s in range(512) if (e["segmap"][s // 32] >> (s % 32)) & 1]


class File:
    def __init__(self, vol, hdr, e):
        self.vol, self.pps, self.e = vol, hdr["pps"], e
        self.base = os.path.join(vol, e["name"])
        segs = segments(e)
        nbits = (max(segs) + 1) * self.pps if segs else 0
        with open(resolve(self.base), "rb") as f:
            raw = f.read()
        want = (nbits + 31) // 32 * 4
        if len(raw) != want:
            fail("%s: page bitmap is %d bytes, want %d" % (e["name"], len(raw), want))
        self.bits = raw

    def allocated(self, p):
        return p // 8 < len(self.bits) and (self.bits[p // 8] >> (p % 8)) & 1

    def nallocated(self):
        return sum(bin(b).count("1") for b in self.bits)

    def page(self, p):
        seg = p // self.pps
        with open(resolve("%s.%s" % (self.base, base36(seg))), "rb") as f:
            f.seek((p % self.pps) * PAGE)
            data = f.read(PAGE)
        if len(data) != PAGE:
            fail("%s: page %d is short" % (self.e["name"], p))
            return bytes(PAGE)
        return data


def parse_page(name, p, data):
    free, nslots = struct.unpack_from("<hh", data, 8176)
    own, prev, nxt = struct.unpack_from("<iii", data, 8180)
    where = "%s page %d" % (name, p)
    if own != p:
        fail("%s: own page %d" % (where, own))
    if nslots < 0 or free < 0 or free > 8176 - 2 * max(nslots, 1):
        fail("%s: free offset %d with %d slots" % (where, free, nslots))
        return prev, nxt, {}
    if nslots > 0 and struct.unpack_from("<h", data, 8174 - 2 * (nslots - 1))[0] == -1:
        fail("%s: trailing empty slot" % where)
    recs, spans = {}, []
    for i in range(nslots):
        off = struct.unpack_from("<h", data, 8174 - 2 * i)[0]
        if off == -1:
            continue
        if off < 0 or off % 4:
            fail("%s: slot %d offset %d" % (where, i, off))
            continue
        placement, kind, length = struct.unpack_from("<BBh", data, off)
        foot = 8174 if kind == 1 else 4 + (length + 3) // 4 * 4
        if kind == 1 and (off != 0 or length != 8170 or free != 8174 or nslots != 1):
            fail("%s: malformed full-page slice" % where)
        if placement not in (0, 1, 2) or kind not in (0, 1, 2, 3):
            fail("%s: slot %d placement %d kind %d" % (where, i, placement, kind))
        if placement == 0 and length != 8:
            fail("%s: stub of length %d" % (where, length))
        pad = data[off + 4 + length:off + foot] if kind != 1 else b""
        if pad.strip(b"\0"):
            fail("%s: slot %d padding not zero" % (where, i))
        recs[i] = (placement, kind, length, data[off + 4:off + 4 + (8170 if kind == 1 else length)])
        spans.append((off, foot))
    spans.sort()
    at = 0
    for off, foot in spans:
        if off != at:
            fail("%s: records not packed (record at %d, expected %d)" % (where, off, at))
        at = off + foot
    if at != free:
        fail("%s: free offset %d, records end at %d" % (where, free, at))
    return prev, nxt, recs


def check_file(vol, hdr, e, dump):
    f = File(vol, hdr, e)
    pages, prev, p, seen = {}, -1, e["first"], set()
    while p != -1:
        if p in seen:
            fail("%s: chain loops at page %d" % (e["name"], p))
            break
        seen.add(p)
        if not f.allocated(p):
            fail("%s: chain page %d not in the page bitmap" % (e["name"], p))
        pprev, nxt, recs = parse_page(e["name"], p, f.page(p))
        if pprev != prev:
            fail("%s: page %d previous %d, expected %d" % (e["name"], p, pprev, prev))
        pages[p] = recs
        prev, p = p, nxt
    if prev != e["last"]:
        fail("%s: chain ends at %d, entry says %d" % (e["name"], prev, e["last"]))
    if len(pages) != e["pages"]:
        fail("%s: %d chain pages, entry says %d" % (e["name"], len(pages), e["pages"]))
    if f.nallocated() != len(pages):
        fail("%s: %d pages allocated, %d in the chain" % (e["name"], f.nallocated(), len(pages)))

    def rec(rid):
        r = pages.get(rid[0], {}).get(rid[1])
        if r is None:
            fail("%s: no record at %s" % (e["name"], rid))
        return r

    def content(page, slot):
        placement, kind, length, data = pages[page][slot]
        if placement == 0:
            mp, ms = struct.unpack_from("<ii", data, 0)
            m = rec((mp, ms))
            if m is None:
                return b""
            if m[0] != 2:
                fail("%s: stub (%d,%d) leads to placement %d" % (e["name"], page, slot, m[0]))
            placement, kind, length, data = m
        if kind == 0:
            return data
        if kind != 3:
            fail("%s: visible record of kind %d" % (e["name"], kind))
            return b""
        total, count = struct.unpack_from("<ii", data, 0)
        # A new directory is 20 zero bytes (room for one slice) until its
        # first slices are laid out.
        if length != 8 + 12 * count and not (count == 0 and total == 0 and length == 20):
            fail("%s: directory length %d for %d slices" % (e["name"], length, count))
        out = b""
        for i in range(count):
            sp, ss, used = struct.unpack_from("<iii", data, 8 + 12 * i)
            if used == 0:
                continue
            s = rec((sp, ss))
            if s is None:
                continue
            if s[1] == 2 and used != s[2]:
                fail("%s: small slice length %d, directory says %d" % (e["name"], s[2], used))
            if s[1] not in (1, 2):
                fail("%s: slice of kind %d" % (e["name"], s[1]))
            out += s[3][:used]
        if len(out) != total:
            fail("%s: long record of %d bytes, directory says %d" % (e["name"], len(out), total))
        return out

    lines, visible = [], 0
    p = e["first"]
    while p in pages:
        for slot in sorted(pages[p]):
            placement, kind, _, _ = pages[p][slot]
            if placement != 2 and kind in (0, 3):
                visible += 1
                c = content(p, slot)
                lines.append("%d %d %d %016x" % (p, slot, len(c), fnv1a(c)))
        nxt = struct.unpack_from("<i", f.page(p), 8188)[0]
        if nxt == p:
            break
        p = nxt
    if e["kind"] != 1 and visible != e["records"]:
        fail("%s: %d records, entry says %d" % (e["name"], visible, e["records"]))
    if dump == e["name"]:
        print("\n".join(lines))


def report():
    for m in errors:
        print("volreader: " + m, file=sys.stderr)
    return 1 if errors else 0


def main(argv):
    vol = argv[1]
    clean = "--clean" in argv
    dump = argv[argv.index("--dump") + 1] if "--dump" in argv else None
    hdr, entries = read_header(vol)
    if clean and hdr["dirty"] != 0:
        fail("volume is dirty")
    for e in entries:
        if e["kind"] == -1:
            continue
        if clean and (e["openkey"] != -1 or e["bmdirty"] != 0):
            fail("%s: left open (key %d, bitmap dirty %d)" % (e["name"], e["openkey"], e["bmdirty"]))
        if e["kind"] == 0:
            check_file(vol, hdr, e, dump)
    return report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
