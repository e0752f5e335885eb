#!/usr/bin/env python3
"""Encodes a backup stream from the published WIN32_STREAM_ID layout:
{dwStreamId, dwStreamAttributes, Size (LARGE_INTEGER), dwStreamNameSize}
little-endian, the UTF-16LE name, the data. EA data is a list of
FILE_FULL_EA_INFORMATION entries {NextEntryOffset, Flags, EaNameLength,
EaValueLength, EaName NUL-terminated, EaValue}, each but the last padded to 4.
Input (JSON on argv[1]): [[id, name, hex data or {"ea": [[name, value]...]}], ...]."""
import json
import struct
import sys

def eas(pairs):
    out = b''
    for i, (n, v) in enumerate(pairs):
        n, v = n.encode(), v.encode()
        body = struct.pack('<BBH', 0, len(n), len(v)) + n + b'\0' + v
        last = i == len(pairs) - 1
        size = 4 + len(body)
        padded = size if last else (size + 3) & ~3
        out += struct.pack('<I', 0 if last else padded) + body + b'\0' * (padded - size)
    return out

out = b''
for sid, name, data in json.loads(sys.argv[1]):
    data = eas(data['ea']) if isinstance(data, dict) else bytes.fromhex(data)
    wname = name.encode('utf-16-le')
    out += struct.pack('<IIIII', sid, 0, len(data) & 0xFFFFFFFF, len(data) >> 32, len(wname)) + wname + data
sys.stdout.write(out.hex())
