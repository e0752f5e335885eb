#!/usr/bin/env python3
"""Encodes the sqli wire forms with struct, independently of the library.

Prints one line per value: its name and the hex of its wire bytes."""
import struct


def pad(b):
    return b + (b"\0" if len(b) % 2 else b"")


def string(b):
    return struct.pack(">H", len(b)) + pad(b)


def int8(sign, low, high):
    return struct.pack(">hII", sign, low, high)


def decimal(head, pairs):
    body = bytes([head] + pairs)
    return struct.pack(">H", len(body)) + pad(body)


CASES = [
    ("short_min", struct.pack(">h", -32768)),
    ("short_max", struct.pack(">h", 32767)),
    ("long_min", struct.pack(">i", -2**31)),
    ("long_max", struct.pack(">i", 2**31 - 1)),
    ("float_pi", struct.pack("<f", 3.14159)),
    ("double_tenth", struct.pack("<d", 0.1)),
    ("int8_null", int8(0, 0, 0)),
    ("int8_max", int8(1, 0xFFFFFFFF, 0x7FFFFFFF)),
    ("int8_min", int8(-1, 0xFFFFFFFF, 0x7FFFFFFF)),
    ("str_empty", string(b"")),
    ("str_1", string(b"q")),
    ("str_5", string(b"hello")),
    ("str_6", string(b"hello!")),
    ("dec_1pair", decimal(0xC1, [42])),
]
for n in range(1, 17):
    CASES.append(("dec_%d" % n, decimal(0x80 | 64, list(range(1, n + 1)))))

for name, data in CASES:
    print(name, data.hex())
