#!/usr/bin/env python3
"""Counted wire forms of collection values, encoded with struct from the
descriptor layout: length, type id, type code, type name (18), entry count,
84-byte entries, handle, data length, flag word, data; all big-endian.

Each output line: name hex
"""
import struct


def entry(seqno, level, parent, typ, length, name=b"", xid=0, flags=0, xname=b"", owner=b"",
          align=0, srctype=0, field_no=0):
    e = struct.pack(">hhhh18shhhiHh18sh18shi", seqno, level, parent, len(name), name, field_no,
                    typ, length, xid, flags, len(xname), xname, len(owner), owner, align, srctype)
    assert len(e) == 84
    return e


def value(entries, data, handle=0, flags=0, type_id=0, type_code=0, type_name=b""):
    body = struct.pack(">ih18sh", type_id, type_code, type_name, len(entries))
    body += b"".join(entries)
    body += struct.pack(">iiI", handle, len(data), flags) + data
    return struct.pack(">i", len(body)) + body


cases = {}
# SET(INTEGER NOT NULL) holding 5, 1, 9.
cases["set_int"] = value([entry(1, 0, 0, 19, 0), entry(2, 1, 1, 2 | 0x100, 4)],
                         struct.pack(">iii", 5, 1, 9), handle=7, type_id=3, type_code=19,
                         type_name=b"set")
# ROW(a INTEGER, b CHAR(10)): variable area with the end word and the
# offsets stored backwards.
row_data = struct.pack(">i", 42) + b"abcdefghij" + struct.pack(">III", 0xFFFFFFFF, 4, 0)
cases["row"] = value([entry(1, 0, 0, 22, 0), entry(2, 1, 1, 2, 4, b"a"),
                      entry(3, 1, 1, 0, 10, b"b")], row_data, handle=-2, flags=0x40,
                     type_name=b"r1")
# A null LIST of LVARCHAR sent as a fixed opaque with xid 1.
cases["null_list"] = value([entry(1, 0, 0, 21, 0), entry(2, 1, 1, 41, 30, xid=1)], b"",
                           flags=0x80000000)
def _nested_pad(offset):
    a = offset + 3
    return 3 if a % 8 == 0 else 11 - a % 8


def _offsets(area, count=None):
    """Element (start, end) pairs of a variable packed area: offsets
    backwards from the end until the end word, which lies behind the data."""
    n = len(area)
    offs = []
    k = 0
    while True:
        pos = n - 4 * (k + 1)
        if pos < 0:
            raise ValueError("no end word")
        (w,) = struct.unpack_from(">I", area, pos)
        if w == 0xFFFFFFFF:
            end_of_data = pos
            break
        offs.append(w)
        k += 1
    return [(o, offs[i + 1] if i + 1 < len(offs) else end_of_data) for i, o in enumerate(offs)]


def decode_rows(blob):
    """The counted wire form of a collection of ROW(a INTEGER, b CHAR(n))
    as a list of (a, b) with None for nulls."""
    (length,) = struct.unpack_from(">i", blob, 0)
    if length != len(blob) - 4:
        raise ValueError("length %d of %d" % (length, len(blob) - 4))
    nf = struct.unpack_from(">h", blob, 4 + 24)[0]
    p = 4 + 26 + 84 * nf
    handle, datalen, flags = struct.unpack_from(">iiI", blob, p)
    area = blob[p + 12:p + 12 + datalen]
    if len(area) != datalen:
        raise ValueError("short area")
    return decode_rows_area(area)


def decode_rows_area(area):
    """A packed area of ROW(a INTEGER, b CHAR(n)) elements as [(a, b)]."""
    rows = []
    if not area:
        return rows
    for start, end in _offsets(area):
        e = area[start:end]
        (L,) = struct.unpack_from(">H", e, 0)
        if e[2] == 1:
            rows.append(None)
            continue
        pad = _nested_pad(start)
        data = e[pad + 8:pad + 8 + (L - pad - 6)]
        fields = [data[s:t] for s, t in _offsets(data)]
        (a,) = struct.unpack(">i", fields[0])
        b = fields[1]
        rows.append((None if a == -0x80000000 else a,
                     None if (not b or b[0] == 0) else b.decode().rstrip(" ")))
    return rows


def strhash(b):
    """The element hash of a character element: over its bytes up to the
    first zero byte, each taken as a signed byte, modulo 211."""
    h = 0
    for c in b:
        if c == 0:
            break
        h = ((h << 4) + (c - 256 if c > 127 else c)) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
            h ^= g
    return h % 211


def foldhash(b):
    b = b + b"\0" * (-len(b) % 4)
    h = 0
    for i in range(0, len(b), 4):
        h ^= struct.unpack_from(">I", b, i)[0]
    return h


def variable_area(elems):
    """Elements back to back, the end word, the offsets stored backwards."""
    offs, data = [], b""
    for e in elems:
        offs.append(len(data))
        data += e
    return data + struct.pack(">I", 0xFFFFFFFF) + b"".join(struct.pack(">I", o) for o in reversed(offs))


def row_fields(a, b, n=8):
    fa = struct.pack(">I", 0x80000000) if a is None else struct.pack(">i", a)
    fb = b"\0" * n if b is None else b.encode().ljust(n, b" ")[:n]
    return fa, fb


def rows_value(kind, rows, n=8, handle=0):
    """The counted wire form of a SET (19), MULTISET (20) or LIST (21) of
    ROW(a INTEGER, b CHAR(n)) holding rows [(a, b)] (None: null), each row
    an inline nested element (header flags 1) padded for its offset."""
    elems, h = [], 0
    off = 0
    for r in rows:
        if r is None:
            e = b"\0\x01\x01"
        else:
            fa, fb = row_fields(r[0], r[1], n)
            inner = variable_area([fa, fb])
            rh = foldhash(fa) ^ strhash(fb)
            pad = _nested_pad(off)
            e = struct.pack(">H", pad + 6 + len(inner)) + b"\0" + b"\0" * (pad - 3) + \
                struct.pack(">II", 1, rh) + inner
            h ^= rh
        elems.append(e)
        off += len(e)
    data = variable_area(elems) if elems else b""
    ents = [entry(1, 0, 0, kind, 0), entry(2, 1, 1, 22, 0), entry(3, 2, 2, 2, 4, b"a"),
            entry(4, 2, 2, 0, n, b"b")]
    return value(ents, data, handle=handle)


def int_list_value(kind, ints, handle=0):
    """A SET, MULTISET or LIST of INTEGER: a fixed area of 4-byte values."""
    data = b"".join(struct.pack(">i", i) for i in ints)
    return value([entry(1, 0, 0, kind, 0), entry(2, 1, 1, 2, 4)], data, handle=handle)


def row_value(a, b, n=8, handle=0):
    """A ROW(a INTEGER, b CHAR(n)) value."""
    fa, fb = row_fields(a, b, n)
    return value([entry(1, 0, 0, 22, 0), entry(2, 1, 1, 2, 4, b"a"), entry(3, 1, 1, 0, n, b"b")],
                 variable_area([fa, fb]), handle=handle)


def decode_row_area(area):
    """A row variable's packed area (a INTEGER, b CHAR(n)) as [(a, b)], [] when empty."""
    if not area:
        return []
    fields = [area[s:t] for s, t in _offsets(area)]
    (a,) = struct.unpack(">i", fields[0])
    b = fields[1]
    return [(None if a == -0x80000000 else a, None if (not b or b[0] == 0) else b.decode().rstrip(" "))]


def decode_ints(blob):
    """The counted wire form of a collection of INTEGER as a list."""
    nf = struct.unpack_from(">h", blob, 4 + 24)[0]
    p = 4 + 26 + 84 * nf
    _, datalen, _ = struct.unpack_from(">iiI", blob, p)
    area = blob[p + 12:p + 12 + datalen]
    return [struct.unpack_from(">i", area, i)[0] for i in range(0, datalen, 4)]


cases["list_rows"] = rows_value(21, [(1, "one"), (2, None), (None, "three")], handle=11)


if __name__ == "__main__":
    import sys
    if len(sys.argv) > 1 and sys.argv[1] == "decode":
        # decode rows|ints HEX: the decoded value as Python's repr
        b = bytes.fromhex(sys.argv[3])
        print(repr(decode_rows(b) if sys.argv[2] == "rows" else decode_ints(b)))
    else:
        for k, v in cases.items():
            print(k, v.hex())
