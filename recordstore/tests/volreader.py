#!/usr/bin/env python3
"""Independent reader of a record-store volume, written from the on-disk
layouts: the 8192-byte VolHdr with its 56 file entries, the page-bitmap
files and the slotted data pages of the segment files.

    volreader.py VOLUME_DIR [--clean] [--dump FILE_NAME] [--indexes] [--fill]
                 [--longlists]

Checks magic and seal, free entries, the page bitmap's size, every page of
each data file's chain (own page number, previous and next links, bitmap
bit, slot array, packed records, free offset, full-page slices) and the
entry's page and record counts. With --dump it prints one line per visible
record of the named file, in chain and slot order:
    <page> <slot> <length> <FNV-1a 64-bit hash of the content, 16 hex digits>
Each data file's index directory names its indexes; every B-tree page of
each is checked (slots, packed entries, free bytes, kind, key type, key
order within the page and against its parent's separators), the leaf
chain, the entry's key and record-id counts, and the (key, record id)
pairs against the data file's records; a long record-id list must be a
long record of the index file (a directory of slices, only the last one
small). --indexes prints the number of indexes checked. --fill checks the
packing of a bulk-built index: every leaf but the last is filled until the
next entry would not fit, every inner page but the last of its level holds
at least half of its room less one entry. --longlists prints one line per
long list: <index file> <ids> then the slices as <kind>:<bytes>.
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


def check_file(vol, hdr, e, dump, outside=(), layouts=None):
    """Checks the record chain; outside are the pages allocated beside it
    (the index directory of a data file, the B-tree pages of an index).
    Returns the visible records as {(page, slot): content}; layouts, when
    given, gets for each long record its slices as (kind, bytes)."""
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
    for q in outside:
        if not f.allocated(q):
            fail("%s: page %d not in the page bitmap" % (e["name"], q))
    if e["kind"] != 1 and len(pages) + len(outside) != e["pages"]:
        fail("%s: %d chain pages, entry says %d" % (e["name"], len(pages), e["pages"]))
    if f.nallocated() != len(pages) + len(outside):
        fail("%s: %d pages allocated, %d in the chain" % (e["name"], f.nallocated(), len(pages) + len(outside)))

    def rec(rid):
        r = pages.get(rid[0], {}).get(rid[1])
        if r is None:
            fail("%s: no record at %s" % (e["name"], rid))
        return r

    def content(page, slot):
        slices = []
        if layouts is not None:
            layouts[(page, slot)] = slices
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
            slices.append((s[1], used))
            out += s[3][:used]
        if len(out) != total:
            fail("%s: long record of %d bytes, directory says %d" % (e["name"], len(out), total))
        if layouts is not None:
            layouts[(page, slot)] = slices if slices else [(None, 0)]
        return out

    lines, visible, out = [], 0, {}
    p = e["first"]
    while p in pages:
        for slot in sorted(pages[p]):
            placement, kind, _, _ = pages[p][slot]
            if placement != 2 and kind in (0, 3):
                visible += 1
                c = content(p, slot)
                out[(p, slot)] = c
                lines.append("%d %d %d %016x" % (p, slot, len(c), fnv1a(c)))
        nxt = struct.unpack_from("<i", f.page(p), 8188)[0]
        if nxt == p:
            break
        p = nxt
    if e["kind"] != 1 and visible != e["records"]:
        fail("%s: %d records, entry says %d" % (e["name"], visible, e["records"]))
    if dump == e["name"]:
        print("\n".join(lines))
    return out


# ---- B-tree indexes ----

def key_sort(ktype, k):
    """Sort key of a key value: numbers by value, strings and bytes as
    stored (bytes compare on the shorter length, then the shorter first)."""
    z = (k + bytes(8))[:8]
    if ktype == 1:
        return struct.unpack_from("<i", z)[0]
    if ktype == 2:
        return struct.unpack_from("<I", z)[0]
    if ktype == 3:
        return struct.unpack_from("<H", z)[0]
    if ktype == 4:
        return struct.unpack_from("<f", z)[0]
    if ktype == 5:
        return struct.unpack_from("<d", z)[0]
    return bytes(k)


def parse_bpage(name, p, data, ktype):
    """One B-tree page: slot i at 8162 - 2i, free offset 8164, start 8166,
    count 8168, free bytes 8170, key type 8172, kind 8173, unique 8174,
    own 8176, next 8180, previous 8184, leftmost child 8188."""
    where = "%s B-tree page %d" % (name, p)
    free, start, count, freeb = struct.unpack_from("<hhhh", data, 8164)
    kt, kind, uniq, zero = struct.unpack_from("<BBBB", data, 8172)
    own, nxt, prv, left = struct.unpack_from("<iiii", data, 8176)
    kind = chr(kind)
    if own != p:
        fail("%s: own page %d" % (where, own))
    if kind not in "lnr":
        fail("%s: kind %r" % (where, kind))
        return None
    if kt != ktype or uniq != 0 or zero != 0:
        fail("%s: key type %d unique %d" % (where, kt, uniq))
    if start != (8 if kind == "r" else 0):
        fail("%s: start offset %d" % (where, start))
    if count < 0 or 8164 - 2 * count < free:
        fail("%s: %d entries, free offset %d" % (where, count, free))
        return None
    ents, at, live = [], start, start
    for i in range(count):
        off = struct.unpack_from("<h", data, 8162 - 2 * i)[0]
        a, kl = struct.unpack_from("<ih", data, off)
        if not 1 <= kl <= 15:
            fail("%s: entry %d key length %d" % (where, i, kl))
            return None
        size = (6 + kl + 3) // 4 * 4
        key = data[off + 6:off + 6 + kl]
        if data[off + 6 + kl:off + size].strip(b"\0"):
            fail("%s: entry %d padding not zero" % (where, i))
        ids = []
        if kind == "l":
            if a == 0 or a > 340:
                fail("%s: entry %d count %d" % (where, i, a))
                return None
            n = a if a > 0 else 1
            ids = [struct.unpack_from("<ii", data, off + size + 8 * k) for k in range(n)]
            size += 8 * n
        if off != at:
            fail("%s: entry %d at %d, expected %d (entries packed in slot order)" % (where, i, off, at))
        at = off + size
        live += size
        ents.append((a, key, ids))
    if at != free:
        fail("%s: free offset %d, entries end at %d" % (where, free, at))
    if freeb != 8164 - 2 * count - live:
        fail("%s: free bytes %d, expected %d" % (where, freeb, 8164 - 2 * count - live))
    for i in range(1, len(ents)):
        if key_sort(kt, ents[i - 1][1]) >= key_sort(kt, ents[i][1]):
            fail("%s: entries %d and %d out of order" % (where, i - 1, i))
    return dict(kind=kind, next=nxt, prev=prv, left=left, ents=ents, desc=data[0:8], used=8164 - start - freeb)


def check_index(vol, hdr, ie, dname, slot, desc, expected):
    """Walks the index file ie of data file dname: every page, key order
    within and across pages, the leaf chain, the counts of the entry, and
    the (key, record id) pairs against the data file's records."""
    name = ie["name"]
    f = File(vol, hdr, ie)
    off, length, ktype = desc
    seen, leaves, levels = set(), [], {}

    def walk(p, level, lo, hi, depth):
        if p in seen or depth > 10:
            fail("%s: page %d met twice" % (name, p))
            return
        seen.add(p)
        pg = parse_bpage(name, p, f.page(p), ktype)
        if pg is None:
            return
        if (pg["kind"] == "r") != (depth == 0):
            fail("%s: page %d kind %s at depth %d" % (name, p, pg["kind"], depth))
        if depth > 0 and not pg["ents"] and not (pg["kind"] == "l" and depth == 1):
            fail("%s: empty page %d" % (name, p))
        for a, key, ids in pg["ents"]:
            k = key_sort(ktype, key)
            if (lo is not None and k < lo) or (hi is not None and k >= hi):
                fail("%s: page %d key %r outside its parent's range" % (name, p, key))
        if pg["kind"] == "n":
            levels.setdefault(depth, []).append((p, pg))
        if pg["kind"] == "l":
            leaves.append((p, pg))
            return
        kids = ([(pg["left"], lo)] if pg["left"] != -1 else [])
        for i, (a, key, _) in enumerate(pg["ents"]):
            kids.append((a, key_sort(ktype, key) if (i > 0 or pg["left"] != -1) else lo))
        for i, (c, clo) in enumerate(kids):
            chi = kids[i + 1][1] if i + 1 < len(kids) else hi
            walk(c, level + 1, clo, chi, depth + 1)

    root = ie["ipage"]
    rdata = f.page(root)
    if struct.unpack_from("<hhi", rdata, 0) != desc:
        fail("%s: root descriptor %s, directory says %s" % (name, struct.unpack_from("<hhi", rdata, 0), desc))
    walk(root, 0, None, None, 0)
    layouts = {}
    records = check_file(vol, hdr, ie, None, outside=seen, layouts=layouts)
    got, nkeys, prev = [], 0, -1
    for i, (p, pg) in enumerate(leaves):
        if pg["prev"] != prev:
            fail("%s: leaf %d previous %d, expected %d" % (name, p, pg["prev"], prev))
        want_next = leaves[i + 1][0] if i + 1 < len(leaves) else -1
        if pg["next"] != want_next:
            fail("%s: leaf %d next %d, expected %d" % (name, p, pg["next"], want_next))
        prev = p
        for a, key, ids in pg["ents"]:
            nkeys += 1
            if a < 0:
                lay = layouts.get(tuple(ids[0]))
                if not lay or lay[0][0] is None:
                    fail("%s: long list of key %r is not a long record" % (name, key))
                else:
                    kinds = [k for k, _ in lay]
                    if any(k != 1 for k in kinds[:-1]) or (kinds[-1] == 2 and lay[-1][1] > 4085):
                        fail("%s: long list of key %r has slices %r" % (name, key, lay))
                    if "--longlists" in sys.argv:
                        print("%s %d %s" % (name, -a, " ".join("%d:%d" % x for x in lay)))
                raw = records.get(tuple(ids[0]), b"")
                ids = [struct.unpack_from("<ii", raw, 8 * k) for k in range(len(raw) // 8)]
                if len(ids) != -a:
                    fail("%s: long list of %d ids, count says %d" % (name, len(ids), -a))
            got += [(key, tuple(r)) for r in ids]
    if "--fill" in sys.argv:
        check_fill(name, leaves, levels)
    if nkeys != ie["keys"] or len(got) != ie["records"]:
        fail("%s: %d keys and %d ids, entry says %d and %d" % (name, nkeys, len(got), ie["keys"], ie["records"]))
    if sorted(got) != sorted(expected):
        fail("%s: index of %s slot %d does not match its records (%d ids, %d expected)" %
             (name, dname, slot, len(got), len(expected)))
    global indexes_checked
    indexes_checked += 1


indexes_checked = 0


def entry_size(kind, ent):
    a, key, ids = ent
    size = (6 + len(key) + 3) // 4 * 4
    return size + (8 * len(ids) if kind == "l" else 0)


def check_fill(name, leaves, levels):
    """Packing of a bulk-built tree: each leaf but the last took entries
    until the next one did not fit (free bytes below its size + 2); inner
    pages, split in halves, keep at least half of their room less one
    entry, except the last of each level."""
    for i in range(len(leaves) - 1):
        p, pg = leaves[i]
        nxt = leaves[i + 1][1]
        if not nxt["ents"]:
            continue
        free = 8164 - pg["used"]
        need = entry_size("l", nxt["ents"][0]) + 2
        if free >= need:
            fail("%s: leaf %d has %d free bytes, room for the next entry (%d)" % (name, p, free, need))
    for depth, pages in levels.items():
        for p, pg in pages[:-1]:
            if pg["used"] < 8164 // 2 - 32:
                fail("%s: inner page %d holds %d bytes, less than half" % (name, p, pg["used"]))


def aux_name(base, letter, n):
    return base.split("_")[0] + "_" + letter + base36(n)


def check_data_file(vol, hdr, entries, e, dump):
    outside = []
    dirslots = []
    if e["ipage"] != -1:
        f = File(vol, hdr, e)
        d = f.page(e["ipage"])
        own, used, hwm = struct.unpack_from("<iii", d, 0)
        if own != e["ipage"] or not 0 <= used <= hwm <= 1022:
            fail("%s: index directory own %d used %d slots %d" % (e["name"], own, used, hwm))
        else:
            dirslots = [struct.unpack_from("<hhi", d, 12 + 8 * j) for j in range(hwm)]
            if sum(1 for s in dirslots if s[1] != 0) != used:
                fail("%s: index directory says %d slots in use" % (e["name"], used))
        outside = [e["ipage"]]
    records = check_file(vol, hdr, e, dump, outside=outside)
    byname = {x["name"]: x for x in entries if x["kind"] != -1}
    for j, desc in enumerate(dirslots):
        off, length, ktype = desc
        if length == 0:
            continue
        ie = byname.get(aux_name(e["name"], "i", j))
        if ie is None or ie["kind"] != 1:
            fail("%s: no index file for slot %d" % (e["name"], j))
            continue
        expected = []
        for rid, c in records.items():
            k = c[off:off + length]
            if len(k) == length and k.strip(b"\0"):
                expected.append((k, rid))
        check_index(vol, hdr, ie, e["name"], j, desc, expected)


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
            check_data_file(vol, hdr, entries, e, dump)
    if "--indexes" in argv:
        print("indexes %d" % indexes_checked)
    return report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
