#!/usr/bin/env python3
"""Request 5 (input values) encoded from the message table with struct and
decimal alone. argv[1]: a JSON list of values, each [wire, kind, value]:
  null                       the words -1 and 0
  text "hex"                 word 0, length word 0, padded string
  short N | long N           word 0, 0x0500 / 0x0A00, big-endian
  double X | float X         word 0, length word 0, IEEE in little-endian
  decimal "D" [word]         word 0, precision word (of the value unless
                             given), the decimal: 16-bit length, packed
                             bytes, pad
  int8 N                     word 0, 0x1300, sign and two 32-bit halves
  opaque "hex" OWNER NAME    extended types: owner and name as strings, word
  bool N OWNER NAME          0, length word 0, 32-bit length, bytes (bool: pad)
  xnull - OWNER NAME         (xnull: the words -1 and 0 after the names)
Prints the hex of: code 5, count, the values.
"""
import contextlib
import decimal
import io
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
with contextlib.redirect_stdout(io.StringIO()):  # it prints its own table
    from wire_values import base100, complement, short, text  # noqa: E402

decimal.getcontext().prec = 200


def packed_decimal(spec):
    value = decimal.Decimal(spec)
    if value == 0:
        return bytes([0x80])
    e100, pairs = base100(value)
    if value > 0:
        return bytes([0x80 | ((e100 + 64) & 0x7F)] + pairs)
    return bytes([((e100 + 64) & 0x7F) ^ 0x7F] + complement(pairs))


def precision_word(spec):
    value = decimal.Decimal(spec).normalize()
    if value == 0:
        return 0
    _, digits, exp = value.as_tuple()
    scale = max(0, -exp)
    ndig = len(digits) + max(0, exp)
    return max(ndig, scale) * 256 + scale


def value(wire, kind, v, word=None, name=None):
    out = short(wire)
    if kind in ("opaque", "bool", "xnull"):
        # Extended types: the owner (word) and the type name as strings;
        # then a 32-bit length and the bytes (a pad after BOOLEAN's byte).
        out += text((word or "").encode()) + text((name or "").encode())
        if kind == "xnull":
            return out + short(-1) + short(0)
        b = bytes.fromhex(v) if kind == "opaque" else bytes([v, 0])
        return out + short(0) + short(0) + struct.pack(">i", 1 if kind == "bool" else len(b)) + b
    if kind == "null":
        return out + short(-1) + short(0)
    out += short(0)
    if kind == "text":
        return out + short(0) + text(bytes.fromhex(v))
    if kind == "short":
        return out + short(0x0500) + struct.pack(">h", v)
    if kind == "long":
        return out + short(0x0A00) + struct.pack(">i", v)
    if kind == "double":
        return out + short(0) + struct.pack("<d", v)
    if kind == "float":
        return out + short(0) + struct.pack("<f", v)
    if kind == "decimal":
        w = precision_word(v) if word is None else word
        return out + struct.pack(">H", w) + text(packed_decimal(v))
    if kind == "int8":
        sign, mag = (1 if v >= 0 else -1), abs(v)
        return out + short(0x1300) + struct.pack(">hII", sign, mag & 0xFFFFFFFF, mag >> 32)
    raise SystemExit("unknown kind " + kind)


items = json.loads(sys.argv[1])
body = short(5) + short(len(items)) + b"".join(value(*it) for it in items)
print(body.hex())
