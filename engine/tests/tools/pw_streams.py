#!/usr/bin/env python3
"""Password-module streams of the older form (the prepared password stored
as it is), built with the save-stream encoder of the client's tests, and the
verifier check of new streams with hashlib.
usage: pw_streams.py ORACLE_DIR legacy OUT KEY EXPECTED_DIR
       pw_streams.py ORACLE_DIR verify STREAM KEY   (prints the verifiers checked)"""
import hashlib
import os
import re
import sys

sys.path.insert(0, sys.argv[1])
import savestream as ss  # noqa: E402

SECTIONS = 0x20000000
PW1, PW2 = 0x02000000, 0x04000000


def xor(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def legacy(out, key, expected):
    k = key.encode()
    one, two, three = ss.pattern(5000, 1), ss.pattern(20000, 2), ss.pattern(12345, 3)
    s = ss.record("D:\\out\\one.txt", 0x20 | SECTIONS | PW1, len(one))
    s += ss.section(0x1A00, k + b"\0") + ss.file_data(one) + ss.end()
    inner = ss.u32(0) + two
    s += ss.record("D:\\out\\two.bin", 0x20 | SECTIONS | PW2, len(two))
    s += ss.section(0x1E00, k + b"\0")
    s += ss.section(0x1500, ss.u32(0x0100) + ss.u32(len(inner)) + xor(inner, k)) + ss.end()
    s += ss.record("D:\\out\\three.bin", 0x20 | PW2, len(three), mods=(["pw2", key],))
    s += ss.chunks(xor(three, k)) + ss.u32(0)
    s += ss.u32(0)  # the stream's end
    open(out, "wb").write(s)
    os.makedirs(expected, exist_ok=True)
    for n, d in (("one.txt", one), ("two.bin", two), ("three.bin", three)):
        open(os.path.join(expected, n), "wb").write(d)


def verify(stream, key):
    d = open(stream, "rb").read()
    found = re.findall(rb"pbkdf2-sha256\$(\d+)\$([0-9a-f]{32})\$([0-9a-f]{64})", d)
    if not found:
        raise SystemExit("no verifier")
    for it, salt, h in found:
        dk = hashlib.pbkdf2_hmac("sha256", key.encode(), bytes.fromhex(salt.decode()), int(it), 64)
        if dk[:32].hex().encode() != h:
            raise SystemExit("verifier does not match")
    print(len(found), "verifiers", len(set(found)), "distinct")


if sys.argv[2] == "legacy":
    legacy(sys.argv[3], sys.argv[4], sys.argv[5])
elif sys.argv[2] == "verify":
    verify(sys.argv[3], sys.argv[4])
else:
    raise SystemExit("unknown case")
