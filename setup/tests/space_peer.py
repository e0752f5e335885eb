#!/usr/bin/env python3
"""The server's service pipe as Python's socket module serves it: a
SEQPACKET socket at the pipe shim's path; it takes one request, writes its
bytes to a file and answers with a 32-bit little-endian result (or none).

usage: space_peer.py <socket path> <request file> <result|none> <ready file>
"""
import os
import socket
import struct
import sys

path, out, result, ready = sys.argv[1:5]
os.makedirs(os.path.dirname(path), exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(path)
s.listen(1)
open(ready, "w").close()
s.settimeout(20)
c, _ = s.accept()
data = c.recv(4096)
with open(out, "wb") as f:
    f.write(data)
if result != "none":
    c.send(struct.pack("<I", int(result)))
else:
    c.settimeout(5)
    try:
        c.recv(1)
    except OSError:
        pass
c.close()
s.close()
os.unlink(path)
