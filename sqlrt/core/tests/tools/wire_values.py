#!/usr/bin/env python3
"""Values of every sqli wire type, encoded with struct and decimal alone.

Each line: a kind, the hex of the value's wire bytes ("-" for none), then
the value in fields the test compares after decoding:
  byte|short|long N
  float|double HEXFLOAT        (float.hex of the value)
  int8 SIGN LOW HIGH           (sign 0 is the null int8)
  string|padded|raw HEX        (the bytes, "-" when empty)
  decimal POS EXP PAIRS        (POS 1, 0 or -1 null; PAIRS comma-separated
                                base-100 pairs of the normal form, or "-")
  blob F0 ... F16              (the descriptor's 17 fields in order)
  typedesc ID CODE NAME N [SEQ LEVEL PARENT FNAME FNO TYPE LEN XID FLAGS
           XTNAME OWNER ALIGN SRC]*N WORD FLAGWORD DATA
                               (a row or collection value: texts in hex)
Decimal packed form: byte 0 is 0x80 | (exponent + 64) for a value >= 0,
(exponent + 64) ^ 0x7F for a negative one whose pairs are replaced by
their base-100 complement; the null decimal is one 0 byte.
"""
import decimal
import struct

decimal.getcontext().prec = 200


def pad(b):
    return b + (b"\0" if len(b) % 2 else b"")


def short(v):
    return struct.pack(">h", v)


def text(b):
    return struct.pack(">H", len(b)) + pad(b)


def hexof(b):
    return b.hex() if b else "-"


def base100(value):
    """The normal form of a non-zero Decimal: (exponent, pairs)."""
    sign, digits, exp = abs(value).as_tuple()
    coeff = int("".join(map(str, digits)))
    if exp % 2:
        coeff *= 10
        exp -= 1
    pairs = []
    while coeff:
        pairs.insert(0, coeff % 100)
        coeff //= 100
    e100 = len(pairs) + exp // 2
    while pairs and pairs[-1] == 0:
        pairs.pop()
    return e100, pairs


def complement(run):
    out = list(run)
    i = len(out) - 1
    while i >= 0 and out[i] == 0:
        i -= 1
    if i >= 0:
        out[i] = 100 - out[i]
        for j in range(i):
            out[j] = 99 - out[j]
    return out


def dec_case(spec):
    if spec is None:
        packed, fields = b"\0", "-1 0 -"
    else:
        value = decimal.Decimal(spec)
        if value == 0:
            packed, fields = bytes([0x80]), "1 -64 -"
        else:
            e100, pairs = base100(value)
            assert -64 <= e100 <= 63 and len(pairs) <= 16, spec
            if value > 0:
                packed = bytes([0x80 | ((e100 + 64) & 0x7F)] + pairs)
            else:
                packed = bytes([((e100 + 64) & 0x7F) ^ 0x7F] + complement(pairs))
            fields = "%d %d %s" % (1 if value > 0 else 0, e100, ",".join(map(str, pairs)))
    return ("decimal", text(packed), fields)


CASES = []
for v in (0, 1, 0x7F, 0xFF):
    CASES.append(("byte", bytes([v]), str(v)))
for v in (0, 1, -1, 12, -32768, 32767):
    CASES.append(("short", short(v), str(v)))
for v in (0, -1, 100, -2**31, 2**31 - 1):
    CASES.append(("long", struct.pack(">i", v), str(v)))
for v in (0.0, -0.0, 1.5, 3.14159, -1e30, float("inf")):
    f = struct.unpack("<f", struct.pack("<f", v))[0]
    CASES.append(("float", struct.pack("<f", v), f.hex()))
for v in (0.0, 0.1, -2.5, 1e300, -5e-324, float("-inf")):
    CASES.append(("double", struct.pack("<d", v), v.hex()))
for v in (None, 0, 1, -1, 2**32, -(2**32) - 5, 2**63 - 1, -(2**63 - 1)):
    if v is None:
        sign, mag = 0, 0
    else:
        sign, mag = (1 if v >= 0 else -1), abs(v)
    low, high = mag & 0xFFFFFFFF, mag >> 32
    CASES.append(("int8", struct.pack(">hII", sign, low, high), "%d %d %d" % (sign, low, high)))
for b in (b"", b"q", b"ab", b"hello", b"hello!", bytes(range(1, 40)), b"\xff\x00\x80"):
    CASES.append(("string", text(b), hexof(b)))
for b in (b"x", b"xy", b"odd", bytes(range(200, 213))):
    CASES.append(("padded", pad(b), hexof(b)))
for b in (b"r", b"raw", b"\0\0\0"):
    CASES.append(("raw", b, hexof(b)))
DECIMALS = [None, "0", "1", "-1", "123.45", "-123.45", "0.05", "0.001", "-0.001",
            "1200", "1E+100", "-1E-120", "9" * 32, "-" + "9" * 32, "1" + "0" * 29 + "1",
            "0.5", "-99.99"]
for k in range(1, 17):
    DECIMALS.append("".join("%02d" % ((i * 37 + 11) % 99 + 1) for i in range(k)))
    DECIMALS.append("-0." + "".join("%02d" % ((i * 53 + 7) % 99 + 1) for i in range(k)))
for spec in DECIMALS:
    CASES.append(dec_case(spec))
for fields in ([0] * 17, [3, 1, -1, 2**31 - 1, -2**31, 5, 6, 7, 8, -2, 300, 0, 1, 9, 10, 11, -12],
               list(range(17))):
    CASES.append(("blob", struct.pack(">hh7i4h4i", *fields), " ".join(map(str, fields))))



def name18(b):
    return b + b"\0" * (18 - len(b))


def typedesc(type_id, code, name, entries, word, flagword, data):
    desc = struct.pack(">ih", type_id, code) + name18(name) + struct.pack(">h", len(entries))
    fields = [str(type_id), str(code), hexof(name), str(len(entries))]
    for (seq, level, parent, fname, fno, typ, length, xid, flags, xtname, owner, align,
         src) in entries:
        desc += struct.pack(">4h", seq, level, parent, len(fname)) + name18(fname)
        desc += struct.pack(">3hiHh", fno, typ, length, xid, flags, len(xtname)) + name18(xtname)
        desc += struct.pack(">h", len(owner)) + name18(owner) + struct.pack(">hi", align, src)
        fields += [str(seq), str(level), str(parent), hexof(fname), str(fno), str(typ),
                   str(length), str(xid), str(flags), hexof(xtname), hexof(owner), str(align),
                   str(src)]
    assert len(desc) == 26 + 84 * len(entries)
    body = desc + struct.pack(">iii", word, len(data), flagword) + data
    fields += [str(word), str(flagword), hexof(data)]
    wire = struct.pack(">i", len(body)) + pad(body)
    return ("typedesc", wire, " ".join(fields))


CASES.append(typedesc(0x01020304, 22, b"row", [
    (1, 2, 3, b"a", 4, 2, 4, 0x0A0B0C0D, 0x8001, b"tn", b"o", 5, -2)], 7, 0x10, b"xyz"))
CASES.append(typedesc(-1, 19, b"set(integer)", [
    (1, 0, 0, b"", 1, 2, 4, 0, 0, b"", b"", 4, 2),
    (2, 1, 1, b"field_name_18chars", 2, 0, 17, -7, 0xFFFF, b"x" * 18, b"daltrix", 1, 0)],
    -3, 0, b"even"))
CASES.append(typedesc(5, 23, b"", [], 0, 0, b"q"))

for kind, data, value in CASES:
    print(kind, hexof(data), value)
