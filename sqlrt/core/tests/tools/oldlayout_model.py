#!/usr/bin/env python3
"""Byte model of the older layouts and of the current records they convert
to, on x86-64 (native pointers, little-endian), written from the layout
tables with explicit padding. Prints one line per case: name and hex of the
expected bytes. The inputs are the constants oldlayout_test.cpp uses.

With "program FILE": checks what old_program.c printed of its cursor run
(the older record after each call, the converted items, the value records
and the older descriptor written back, with the addresses the program
knows) against the same layouts; prints "ok" or each mismatch.
"""
import struct
import sys

# Fake pointers: the conversions copy them and never follow them.
P = [0x1111222233334444 + i * 0x0101010101010101 for i in range(16)]

# sqlcurs_old_t: link, nine 16-bit words, eight pointers, three words, a
# pointer, a 16-bit word, two pointers, the 16-bit high flags.
OLDCURS = "<Q hhHhhhhhh 6x QQQQQQQQ iii 4x Q h6x QQ H6x"
# sqlda_entry_old: type, length, data, ind, name, reserved, ind_type,
# ind_length, ind_data.
OLDITEM = "<hh4x QQQQ hh4x Q"
# sqlda and sqlda_old: count, items, name[19], allocated, 10 bytes.
HEADER = "<h6x Q 19s x h 10s"
# sqlda_entry (104 bytes).
ITEM = "<h2x i QQQQ hh4x Q i4x Q hhh2x Q iiii"
# valrec_t: type, ind, xid, qual, 6 bytes, the 96-byte value (its largest
# member is a collection variable).
VALREC = "<hh i h 6x 96s"
# hostvar_t: address, two 16-bit words, the widened word, the fourth, zeros.
HOSTVAR = "<Q hh i h h i"

assert struct.calcsize(OLDCURS) == 152 and struct.calcsize(OLDITEM) == 56
assert struct.calcsize(HEADER) == 48 and struct.calcsize(ITEM) == 104
assert struct.calcsize(VALREC) == 112 and struct.calcsize(HOSTVAR) == 24

OLDCURS_FIELDS = ("link type id flags ncols nin nout nrows rowsize bufsize invals outvars text cols names buf "
                  "bufpos name carried firstrow lastrow convdesc defopen saveddesc savedin hiflags").split()


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def out(name, b):
    print(name, b.hex())



def check_program(path, mode):
    """The cursor run of old_program.c: every older record decoded by the
    layout (and packed again: nothing outside the fields), each field as
    the call leaves it; the buffer walked row by row."""
    errors = []
    addr, recs, other = {}, [], {}
    for line in open(path):
        tag, name, val = line.split()
        if tag == "addr":
            addr[name] = int(val, 16)
        elif tag == "old":
            recs.append((name, bytes.fromhex(val)))
        else:
            other[(tag, name)] = bytes.fromhex(val)

    def expect(what, got, want):
        if got != want:
            show = lambda v: v.hex() if isinstance(v, bytes) else repr(v)
            errors.append("%s: %s, expected %s" % (what, show(got), show(want)))

    rowsize, cols = 17, 3  # CHAR(8), INTEGER, DECIMAL(8,2) on the wire
    prev, name_ptr, text_ptr = None, None, None
    optofc = mode == "optofc"
    for step, b in recs:
        expect(step + " size", len(b), struct.calcsize(OLDCURS))
        f = dict(zip(OLDCURS_FIELDS, struct.unpack(OLDCURS, b)))
        expect(step + " padding", struct.pack(OLDCURS, *(f[k] for k in OLDCURS_FIELDS)), b)
        # With OPTOFC an OPEN waits in the record for the first FETCH
        # (state 1, its values kept), which sends it (2); later FETCHes 3.
        kept = ("link", "carried", "firstrow", "lastrow", "convdesc", "saveddesc")
        for k in kept + (() if optofc else ("defopen", "savedin")):
            expect(step + " " + k, f[k], 0)
        if name_ptr is None:
            name_ptr = f["name"]
        expect(step + " name", f["name"] != 0 and f["name"] == name_ptr, True)
        if step == "located":
            want = dict(type=0, id=-1, flags=0, ncols=0, nin=0, nout=0, nrows=0, rowsize=0, bufsize=0, invals=0,
                        outvars=0, text=0, cols=0, names=0, buf=0, bufpos=0, hiflags=0, defopen=0, savedin=0)
        else:
            want = dict(nin=1, nout=3, invals=addr["kin"], outvars=addr["kout"])
            if text_ptr is None:
                text_ptr = f["text"]
            expect(step + " text", f["text"] != 0 and f["text"] == text_ptr, True)
        sent = step in ("fetch1", "fetch2") and optofc
        if step == "located":
            pass
        elif step == "declare":
            want.update(type=-1, id=-1, flags=0x1, ncols=0, nrows=0, rowsize=0, bufsize=0, cols=0, names=0, buf=0,
                        bufpos=0, hiflags=0, defopen=0, savedin=0)
        elif step in ("close", "close2"):
            # Released by CLOSE: the next OPEN sends the text again.
            want.update(type=-1, id=-1, flags=0x1, ncols=0, nrows=0, rowsize=rowsize, bufsize=0, cols=0, names=0,
                        buf=0, bufpos=0, hiflags=0x4, defopen=0, savedin=0)
        elif step in ("open", "open2") and optofc:
            # Nothing sent: the record as CLOSE (or DECLARE) left it.
            want.update(type=-1, id=-1, flags=0x1, ncols=0, nrows=0, rowsize=prev["rowsize"], bufsize=0, cols=0,
                        names=0, buf=0, bufpos=0, hiflags=prev["hiflags"], defopen=1)
            expect(step + " kept values", f["savedin"] != 0, True)
        elif step in ("open", "open2"):
            want.update(type=2, flags=0x43, ncols=cols, nrows=0, rowsize=rowsize, bufsize=4096, bufpos=f["buf"],
                        hiflags=0)
            expect(step + " id", f["id"] >= 0, True)
            expect(step + " description", f["cols"] != 0 and f["names"] != 0 and f["buf"] != 0, True)
        elif step.startswith("fetch") or step == "end":
            if sent:
                expect(step + " id", f["id"] >= 0, True)
                expect(step + " description", f["cols"] != 0 and f["names"] != 0 and f["buf"] != 0, True)
                want.update(defopen=2, savedin=prev["savedin"])
                prev = dict(prev, id=f["id"], cols=f["cols"], names=f["names"], buf=f["buf"], bufpos=f["buf"], nrows=0)
            elif optofc:
                want.update(defopen=3, savedin=prev["savedin"])
            want.update(type=2, id=prev["id"], ncols=cols, rowsize=rowsize, bufsize=4096, cols=prev["cols"],
                        names=prev["names"], buf=prev["buf"], hiflags=0)
            expect(step + " flags", f["flags"] & ~0xE004, 0x43)  # the output type state and the end bit aside
            if step == "end" or (f["nrows"] == prev["nrows"] and f["bufpos"] == prev["bufpos"]):
                # NOT FOUND: nothing buffered, the end reply received.
                expect(step + " rows left", f["nrows"], 0)
                expect(step + " end", f["flags"] & 0x4, 0x4)
            elif prev["nrows"] > 0:
                # The next buffered row.
                expect(step + " rows left", f["nrows"], prev["nrows"] - 1)
                expect(step + " position", f["bufpos"] - f["buf"], prev["bufpos"] - prev["buf"] + rowsize)
            else:
                # A new bufferful: its first row taken.
                expect(step + " position", f["bufpos"] - f["buf"], rowsize)
                expect(step + " bufferful", (f["nrows"] + 1) * rowsize <= 4096, True)
        else:
            errors.append("unknown step " + step)
        for k, v in want.items():
            expect(step + " " + k, f[k], v)
        prev = f

    # The converted items DECLARE keeps: marked as a converted copy kept
    # by a record (0x20 | 0x40) in the first item.
    a = addr
    kin = struct.pack(ITEM, 102, 4, a["key"], 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0)
    expect("kept input items", other.get(("items", "kin")), kin)
    kout = b"".join(struct.pack(ITEM, t, ln, a[d], a[i], 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0x60 if k == 0 else 0, 0)
                    for k, (t, ln, d, i) in enumerate(((100, 9, "code", "ind0"), (102, 4, "n", "ind1"),
                                                       (107, 22, "amount", "ind2"))))
    expect("kept output items", other.get(("items", "kout")), kout)
    # The older value record of the second OPEN: an INTEGER 200.
    expect("value record", other.get(("vals", "open2")),
           None if optofc else struct.pack(VALREC, 2, 0, 0, 0, struct.pack("<i", 200) + bytes(92)))
    # The older descriptor written back after a FETCH: header and items as
    # the program made them, the reserved words untouched.
    expect("older descriptor", other.get(("od", "header")), struct.pack(HEADER, 3, a["oout"], b"", 0, b"\x5a" * 10))
    od = b"".join(struct.pack(OLDITEM, t, ln, a[d], a[i], 0, 0xA0 + k, -1, 0, 0)
                  for k, (t, ln, d, i) in enumerate(((100, 9, "code", "ind0"), (102, 4, "n", "ind1"),
                                                     (107, 22, "amount", "ind2"))))
    expect("older items", other.get(("od", "items")), od)
    print("\n".join(errors) if errors else "ok")


if len(sys.argv) == 4 and sys.argv[1] == "program":
    check_program(sys.argv[2], sys.argv[3])
    sys.exit(0)

# Record -> older record (service18): flags 0x2F8009, buffer size 50000.
flags = 0x2F8009
hi = 0
for rec, old in ((0x100000, 0x1), (0x200000, 0x2), (0x10000, 0x4), (0x20000, 0x8), (0x40000, 0x10), (0x80000, 0x100)):
    if flags & rec:
        hi |= old
out("oldcurs", struct.pack(OLDCURS, P[0], 2, 7, flags & 0xFFFF, 3, 2, 1, 5, 40, s16(50000),
                           P[1], P[2], P[3], P[4], P[5], P[6], P[7], P[8],
                           0x12345678, 10, 20, P[9], 3, P[10], P[11], hi))

# Older descriptor -> sqlda (service22): two items, the first marked 0x20.
olditems = [(0x102, -1, P[1], P[2], P[3], P[4], -1, 2, P[5]),
            (5, 0x0802, P[6], P[7], P[8], P[9], 101, 4, P[10])]
out("sqlda22", struct.pack(HEADER, 2, 0, b"olddesc", 2, b""))
for i, (t, ln, d, ind, nm, _res, it, il, idata) in enumerate(olditems):
    out("item22_%d" % i, struct.pack(ITEM, t, ln, d, ind, nm, 0, it, il, idata, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0x20 if i == 0 else 0, 0))

# sqlda -> older descriptor (service27 with a new array): lengths cut to
# 16 bits, the reserved word not converted (zero in the new array).
cur = [(0x10D, 70000, P[11], P[12], P[13], -1, 0, P[14]), (2, -1, P[15], 0, 0, 103, 4, P[0])]
out("sqlda27", struct.pack(HEADER, 2, 0, b"curdesc", 5, b""))
for i, (t, ln, d, ind, nm, it, il, idata) in enumerate(cur):
    out("item27_%d" % i, struct.pack(OLDITEM, t, s16(ln), d, ind, nm, 0, it, il, idata))

# Older value records -> valrec_t (service21): the value bytes the type
# takes (a text's pointer, one or two words, 22 or 56 bytes, nothing).
c2sql = {100: 0, 101: 1, 102: 2, 103: 2, 104: 4, 105: 3, 107: 5}
def takes(t):
    t &= 0xFF
    t = c2sql.get(t, t)
    if t in (0, 13, 15, 16):
        return 8
    if t in (1, 2, 6, 7, 4):
        return 4
    if t == 3:
        return 8
    if t in (5, 8, 10, 14):
        return 22
    if t in (11, 12):
        return 56
    return 0
vals = [(0, 0, 9), (2, 0, 0), (3, -1, 0), (5, 0, 0x0802), (12, 0, 0), (17, 0, 0), (102, 0, 0), (105, 0, 0),
        (100, 0, 5), (10, 0, 0x0C0A), (9, 0, 0), (45, 0, 1)]
for i, (t, ind, ln) in enumerate(vals):
    raw = bytes((i * 16 + k + 1) & 0xFF for k in range(56))
    n = takes(t)
    out("val21_%d" % i, struct.pack(VALREC, t, ind, 0, ln, raw[:n] + bytes(96 - n)))

# Older host-variable list -> current (service28): three entries, then
# the terminator's zero entry (its other words not taken).
hv = [(P[1], 1, 2, -3, 4), (P[2], 0, 5, 0x7FFF, -1), (P[3], 6, 0, -32768, 9)]
b = b"".join(struct.pack(HOSTVAR, a, w1, w2, w3, w4, 0, 0) for a, w1, w2, w3, w4 in hv)
out("hostvar28", b + bytes(24))
