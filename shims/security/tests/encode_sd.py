#!/usr/bin/env python3
"""Fixtures in the published layouts of SID, ACL, ACE and the self-relative
security descriptor (all little-endian but the SID's 48-bit authority)."""
import struct
import sys

def sid(text):
    parts = [int(x) for x in text.split('-')[1:]]
    rev, auth, subs = parts[0], parts[1], parts[2:]
    return struct.pack('<BB', rev, len(subs)) + auth.to_bytes(6, 'big') + b''.join(struct.pack('<I', s) for s in subs)

def acl(aces):
    body = b''
    for typ, flags, mask, s in aces:
        sb = sid(s)
        body += struct.pack('<BBHI', typ, flags, 8 + len(sb), mask) + sb
    return struct.pack('<BBHHH', 2, 0, 8 + len(body), len(aces), 0) + body

def descriptor(owner, group, dacl):
    o, g, d = sid(owner), sid(group), acl(dacl)
    control = 0x8000 | 0x0004
    off_o = 20
    off_g = off_o + len(o)
    off_d = off_g + len(g)
    return struct.pack('<BBHIIII', 1, 0, control, off_o, off_g, 0, off_d) + o + g + d

what = sys.argv[1]
if what == 'sid':
    out = sid(sys.argv[2])
elif what == 'acl':
    out = acl([(0, 3, 0x1F01FF, 'S-1-5-32-544'), (1, 0, 0x10000, 'S-1-1-0')])
else:
    out = descriptor('S-1-5-18', 'S-1-5-32-544', [(0, 3, 0x1F01FF, 'S-1-5-32-544'), (0, 0, 0x1200A9, 'S-1-5-11')])
sys.stdout.write(out.hex())
