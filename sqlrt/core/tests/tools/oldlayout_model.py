#!/usr/bin/env python3
"""Byte model of the older layouts and of the current records they convert
to, on x86-64 (native pointers, little-endian), written from the layout
tables with explicit padding. Prints one line per case: name and hex of the
expected bytes. The inputs are the constants oldlayout_test.cpp uses.
"""
import struct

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


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def out(name, b):
    print(name, b.hex())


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
