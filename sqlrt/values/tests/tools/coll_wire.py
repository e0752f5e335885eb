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
    rows = []
    if datalen == 0:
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


if __name__ == "__main__":
    for k, v in cases.items():
        print(k, v.hex())
