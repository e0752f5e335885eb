#!/usr/bin/env python3
"""Builds and reads flavour-30013 credentials independently of libqev.

A credential as its holder keeps it: a 16-byte header, the issuing server's
name as an XDR string, then the XDR parameter chain XOR-ed with the server
key (the key position restarting at 0 after the name). As the server sends
it, the whole block is further XOR-ed with the client key.

  vrdncred.py make KEYFILE SERVER USER [GROUP ...]   -> hex of the held form
  vrdncred.py wire KEYFILE HEX                       -> hex of the sent form
  vrdncred.py read KEYFILE HEX                       -> JSON of the contents
"""
import json
import struct
import sys


def keys(path):
    out = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[0] in ("client", "server"):
                out[parts[0]] = bytes.fromhex(parts[1])
    return out["client"], out["server"]


def xor(data, key):
    return bytes(b ^ key[i % 32] for i, b in enumerate(data))


def xstr(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)


def parms(user, groups):
    out = struct.pack(">ii", 1700000000, 1700003600)
    out += xstr("") + xstr("")  # domain type, domain
    out += struct.pack(">i", 0) + xstr("pyhost") + struct.pack(">i", 42) + xstr(user)
    out += struct.pack(">I", len(groups)) + b"".join(xstr(g) for g in groups)
    out += struct.pack(">I", 1) + xstr("locale") + struct.pack(">I", 1) + xstr("C") + struct.pack(">II", 0, 0)
    return out + struct.pack(">I", 0)  # no further node


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        v = struct.unpack_from(">I", self.data, self.pos)[0]
        self.pos += 4
        return v

    def i32(self):
        v = struct.unpack_from(">i", self.data, self.pos)[0]
        self.pos += 4
        return v

    def text(self):
        n = self.u32()
        s = self.data[self.pos:self.pos + n]
        if len(s) != n:
            raise ValueError("short string")
        self.pos += n + (-n % 4)
        return s.decode()


def read(held, server_key):
    r = Reader(held[16:])
    name = r.text()
    rest = xor(held[16 + r.pos:], server_key)
    p = Reader(rest)
    chain = []
    while True:
        node = {"time": p.i32(), "exptime": p.i32(), "domaintype": p.text(), "domain": p.text(),
                "canonclient": p.i32(), "machname": p.text(), "application": p.i32(), "user": p.text()}
        node["groups"] = [p.text() for _ in range(p.u32())]
        attrs = {}
        if p.u32():
            while True:
                an = p.text()
                vals = []
                if p.u32():
                    while True:
                        vals.append(p.text())
                        if not p.u32():
                            break
                attrs[an] = vals
                if not p.u32():
                    break
        node["attributes"] = attrs
        chain.append(node)
        if not p.u32():
            break
    return {"server": name, "parms": chain}


def main():
    cmd, keyfile = sys.argv[1], sys.argv[2]
    ck, sk = keys(keyfile)
    if cmd == "make":
        server, user, groups = sys.argv[3], sys.argv[4], sys.argv[5:]
        header = struct.pack(">I", 5) + b"PYCR" + struct.pack(">II", 0, 0)
        print((header + xstr(server) + xor(parms(user, groups), sk)).hex())
    elif cmd == "wire":
        print(xor(bytes.fromhex(sys.argv[3]), ck).hex())
    elif cmd == "read":
        print(json.dumps(read(bytes.fromhex(sys.argv[3]), sk)))


if __name__ == "__main__":
    main()
