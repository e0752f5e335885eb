#!/usr/bin/env python3
"""Stand-in database server process for connection establishment, and an
independent encoder, decoder and client of its messages.

Written from the message layouts alone, with socket, struct and base64 (the
six-bit text is base64 with the characters '.' and '_' and no padding), so
that it shares nothing with the library's own codecs.

  encode JSON          print the hex of a message described by JSON
  decode FORM          read hex on stdin, print the decoded message as JSON
  serve tcp|unix PATH [knobs]   one connection: read the request, print it
                       as JSON, answer per the knobs, then echo data
  bare tcp|unix PATH   accept connections without end: read a request by its
                       header, answer a fixed accepting reply, close
  client tcp PORT|unix PATH USER PASSWORD [bare]   send a text-form request
                       to a listener, print the reply's type and error as
                       JSON; with "bare", the line alone as a client below
                       level 60 sends it, and the reply's bytes

Knobs of serve: accept (default), refuse=ERR, slow=MS, close (close halfway
through the reply), continue=FLAG (continuation 110, then 111 with FLAG),
old-accept, old-error=ERR, silent (never answer), trickle=MS (the
accepting reply one byte every MS milliseconds, then echo).

mux: a shared connection (sub-connections): the reply agrees to share
when the request offers it (id bit 0x80); then packets by their headers:
a sub-connection request (type 10, slot in the id) is printed as JSON
{"sub": SLOT, "header": [...], "packet": {...}} and accepted with type 11
(mux=refuse: the 22-byte refusal, type 12 and id 0x80); data (type 6)
is echoed on its own slot; at the end of the connection one line per slot
{"slot", "received", "sha256"} and {"end": true}; an unexpected packet
prints {"bad": [...]} and ends the connection.

csm=identity|xor|zlib: the continuation 110, then the peer side of the
test module (xor: the "HELLO" greeting; zlib: the greeting "Z", then frames
of 32-bit compressed and message lengths and the zlib stream, inflated with
Python's zlib), then 111 and
an echo through the transform; at the end a line {"received", "sha256"}.
With it: csm-silent (the greeting is never answered), split (what is sent
goes in pieces of 1 to 7 bytes), corrupt (the second reply's frame is
damaged).

stdio LOG PROGRAM ARGS...: the server process of the local pipe, started
as DALTRIXDIR/lib/sqlexec.exe (PROGRAM and ARGS are its own command line):
logs its arguments, process id and open descriptors to LOG, reads the
request from standard input, answers accepting on standard output, echoes
until its input ends, and logs {"eof": true}.

A client form "trickle:MS" sends its request one byte every MS milliseconds
and stops when the listener closes the connection.
"""
import base64
import hashlib
import json
import os
import select
import socket
import struct
import sys
import time
import zlib

END = 0x007F


def sixbit(data):
    return base64.b64encode(data, altchars=b"._").rstrip(b"=")


def unsixbit(text):
    text = text + b"=" * (-len(text) % 4)
    return base64.b64decode(text, altchars=b"._")


def s(v):
    """A string: length word counting the NUL, the bytes and the NUL."""
    if v is None:
        return struct.pack(">H", 0)
    b = v.encode() + b"\0"
    return struct.pack(">H", len(b)) + b


def fixed(v, n, nul_last=False):
    b = (v or "").encode()[:n].ljust(n, b"\0")
    if nul_last:
        b = b[: n - 1] + b"\0"
    return b


def enc_service(sv):
    out = fixed(sv.get("name"), 12, True)
    out += s(sv.get("version")) + s(sv.get("opaque")) + s(sv.get("proto"))
    out += struct.pack(">iii", sv.get("protonum", 0), sv.get("w1", 0), sv.get("w2", 0))
    flag = sv.get("flag", 0)
    out += struct.pack(">h", flag)
    if flag:
        out += s(sv.get("user")) + s(sv.get("password"))
    else:
        out += struct.pack(">HH", 0, 0)
    out += fixed(sv.get("name1"), 8) + struct.pack(">i", sv.get("level1", 61))
    out += fixed(sv.get("name2"), 8) + struct.pack(">i", sv.get("level2", 1))
    return out


def enc_fields(m, with_ident=True):
    out = b""
    if "opaque_ans" in m:
        b = bytes.fromhex(m["opaque_ans"])
        out += struct.pack(">HH", 0x69, len(b)) + b
    if "opts" in m:
        o = m["opts"]
        out += struct.pack(">Hhi", 0x68, o["kind"], o.get("flags", 0))
        for k in ("server", "value", "value2", "extra", "g2", "g1"):
            out += s(o.get(k))
    if "status" in m:
        st = m["status"]
        out += struct.pack(">H", 0x66) + bytes.fromhex(st.get("carried", "00" * 6))
        msgs = st.get("msgs", [])
        out += struct.pack(">hhhh", st.get("err", 0), st.get("err2", 0), st.get("word", 0), len(msgs))
        for num, text in msgs:
            b = text.encode()
            out += struct.pack(">hh", num, len(b)) + b
    if "list" in m:
        lst = m["list"][:120]
        out += struct.pack(">Hh", 0x67, len(lst))
        for v in lst:
            out += s(v)
    if m.get("env"):
        out += struct.pack(">Hh", 0x6A, len(m["env"]))
        for n, v in m["env"]:
            out += s(n) + s(v)
    if with_ident and "ident" in m:
        i = m["ident"]
        out += struct.pack(">Hiii", 0x6B, 0, i.get("pid", 0), 0)
        out += s(i.get("host")) + s(i.get("computer")) + s(i.get("cwd"))
        out += struct.pack(">HHii", 0x74, 8, i.get("uid", 0), i.get("gid", 0))
    return out


def enc_packet(m):
    out = struct.pack(">Hi", 0x65, m.get("level", 61)) + s(m.get("fmt", "IEEEI"))
    out += struct.pack(">H", 0x6C) + enc_service(m["service"])
    return out + enc_fields(m)


def enc_record_m(m):
    sv = m["service"]
    o = m.get("opts", {"kind": 0, "flags": 0})
    out = struct.pack(">Hi", 0x6D, m.get("level", 61))
    out += fixed(sv.get("name1"), 8) + struct.pack(">i", sv.get("level1", 61))
    out += fixed(sv.get("name2"), 8) + struct.pack(">i", sv.get("level2", 1))
    out += struct.pack(">iii", sv.get("protonum", 0), sv.get("w1", 0), sv.get("w2", 0))
    out += fixed(sv.get("name"), 12, True) + s(sv.get("proto"))
    out += struct.pack(">hi", o.get("kind", 0), o.get("flags", 0)) + s(o.get("server"))
    if "ident" in m:
        out += enc_fields({"ident": m["ident"]})
    return out + struct.pack(">H", END)


def option_text(o):
    k, f = o["kind"], o.get("flags", 0)
    v = lambda n: o.get(n) or ""
    if k == 1:
        t = "-c" + v("value") + (" " + v("value2") if o.get("value2") else " -")
        if f & 0x800:
            t += " -b" + v("extra")
        elif f & 0x1000000:
            t += " -a" + v("extra")
        elif f & 0x80:
            t += " -l" + v("extra")
    elif k == 2:
        t = "-d" + v("value") + (" -e" if f & 0x4 else "")
    elif k == 3:
        t = "-s" + v("value") + " -"
        if f & 0x1000000:
            t += " -a" + v("extra")
        elif f & 0x80:
            t += " -l" + v("extra")
    elif k == 4:
        t = "-n" + v("value")
        t += " -a" if f & 0x1000000 else " -l" if f & 0x80 else " -n" if f & 0x40 else ""
    elif k == 5:
        t = "-r" + v("value")
    elif k == 6:
        t = "-p"
    elif k == 7:
        t = "-l" + v("value2")
    elif k == 10:
        t = "-x"
    elif k == 11:
        t = "-d" + v("value") if o.get("value") else "-p"
    else:
        raise ValueError("kind")
    if o.get("g1"):
        t += (" -gr " if f & 0x10 else " -g ") + o["g1"]
        if o.get("g2"):
            t += " " + o["g2"]
    return t


def enc_text(m):
    sv = m["service"]
    pw = "-p" + sv["password"] if sv.get("password") else ""
    line = "sqlexec %s %s %s %s %s -f%s" % (sv.get("user", ""), pw, sv.get("version", ""),
                                           sv.get("opaque", ""), option_text(m["opts"]), "IEEEI")
    for n, v in m.get("env", []):
        line += " %s=%s" % (n, v)
    out = line.encode()
    if m.get("record", True):
        out += b" :" + sixbit(enc_record_m(m))
    return out + b"\0"


def enc_old(m):
    if "list" in m:
        out = b""
        for v in m["list"][:120]:
            b = v.encode()
            if not b:
                out += struct.pack(">H", 0xFFFF)
                continue
            out += struct.pack(">H", len(b)) + b + (b"\0" if len(b) % 2 else b"")
        return out
    st = m["status"]
    if st.get("err", 0) == 0:
        return struct.pack(">HhiiiH", 0x0F, st.get("word", 0), 0, 0, 0, 0x0C)
    out = struct.pack(">Hhh", 0x0D, st["err"], st.get("err2", 0))
    msgs = st.get("msgs", [])
    if msgs:
        num, text = msgs[0]
        b = text.encode()
        out += struct.pack(">hh", num, len(b) + 1) + b + b"\0" + (b"\0" if len(b) % 2 == 0 else b"")
    else:
        out += struct.pack(">hh", 0, 0)
    return out + struct.pack(">H", 0x0C)


def mux_header(length, typ, ident, word=0):
    return struct.pack(">hBBH", length, typ, ident, word)


# Decoding.
class Reader:
    def __init__(self, b):
        self.b, self.i = b, 0

    def take(self, n):
        if n < 0 or self.i + n > len(self.b):
            raise ValueError("truncated")
        v = self.b[self.i:self.i + n]
        self.i += n
        return v

    def h(self):
        return struct.unpack(">h", self.take(2))[0]

    def H(self):
        return struct.unpack(">H", self.take(2))[0]

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def str(self):
        n = self.h()
        if n <= 0:
            return None
        return self.take(n)[:-1].decode(errors="replace")

    def fixed(self, n):
        return self.take(n).split(b"\0")[0].decode(errors="replace")


def dec_fields(r, m):
    while True:
        tag = r.H()
        if tag == END:
            return m
        if tag == 0x69:
            m["opaque_ans"] = r.take(r.h()).hex()
        elif tag == 0x68:
            o = {"kind": r.h(), "flags": r.i32()}
            for k in ("server", "value", "value2", "extra", "g2", "g1"):
                o[k] = r.str()
            m["opts"] = o
        elif tag == 0x66:
            st = {"carried": r.take(6).hex(), "err": r.h(), "err2": r.h(), "word": r.h()}
            st["msgs"] = []
            for _ in range(max(r.h(), 0)):
                num, n = r.h(), r.h()
                st["msgs"].append([num, r.take(n).decode(errors="replace")])
            m["status"] = st
        elif tag == 0x67:
            m["list"] = [r.str() for _ in range(max(r.h(), 0))]
        elif tag == 0x6A:
            m["env"] = [[r.str(), r.str()] for _ in range(max(r.h(), 0))]
        elif tag == 0x6B:
            i = m.setdefault("ident", {})
            r.i32()
            i["pid"] = r.i32()
            r.i32()
            i["host"], i["computer"], i["cwd"] = r.str(), r.str(), r.str()
        elif tag == 0x74:
            n = r.h()
            i = m.setdefault("ident", {})
            i["uid"], i["gid"] = r.i32(), r.i32()
            r.take(n - 8)
        else:
            r.take(r.h())


def dec_packet(b):
    r = Reader(b)
    if r.H() != 0x65:
        raise ValueError("format field")
    m = {"level": r.i32(), "fmt": r.str()}
    if r.H() != 0x6C:
        raise ValueError("service field")
    sv = {"name": r.fixed(12), "version": r.str(), "opaque": r.str(), "proto": r.str(),
          "protonum": r.i32(), "w1": r.i32(), "w2": r.i32(), "flag": r.h()}
    sv["user"], sv["password"] = r.str(), r.str()
    sv["name1"], sv["level1"] = r.fixed(8), r.i32()
    sv["name2"], sv["level2"] = r.fixed(8), r.i32()
    m["service"] = sv
    dec_fields(r, m)
    m["rest"] = len(b) - r.i
    return m


def dec_record_m(b):
    r = Reader(b)
    if r.H() != 0x6D:
        raise ValueError("record m")
    m = {"level": r.i32()}
    sv = {"name1": r.fixed(8), "level1": r.i32(), "name2": r.fixed(8), "level2": r.i32(),
          "protonum": r.i32(), "w1": r.i32(), "w2": r.i32(), "name": r.fixed(12), "proto": r.str()}
    m["service"] = sv
    m["opts"] = {"kind": r.h(), "flags": r.i32(), "server": r.str()}
    dec_fields(r, m)
    return m


def dec_text(b):
    line = b.rstrip(b"\0").decode()
    words = line.split()
    m = {"words": words}
    if words and words[-1].startswith(":"):
        m["record"] = dec_record_m(unsixbit(words[-1][1:].encode()))
        words = words[:-1]
    sv = {"user": words[1]}
    if len(words) > 2 and words[2].startswith("-p"):
        sv["password"] = words[2][2:]
        words = words[:2] + words[3:]
    sv["version"], sv["opaque"] = words[2], words[3]
    m["service"] = sv
    m["option"] = words[4]
    m["env"] = [w.split("=", 1) for w in words[5:] if not w.startswith("-") and "=" in w]
    return m


def dec_request(b):
    """A request as a server reads it: header or text prefix, then body."""
    if b[:4] == b"sqle":
        return {"header": None, "text": dec_text(b)}
    if b[:2] == b"sq":
        hdr = unsixbit(b[2:10])
        body = b[10:]
    else:
        hdr, body = b[:6], b[6:]
    length, typ, ident, word = struct.unpack(">hBBH", hdr)
    out = {"header": [length, typ, ident, word]}
    if body[:2] == b"\0\x64":
        out["packet"] = dec_packet(body[2:])
    else:
        out["text"] = dec_text(body)
    return out


# The serving side.
def read_request(c):
    """Reads one request by its header; the bytes and the decoded form."""
    buf = b""
    while len(buf) < 10:
        d = c.recv(4096)
        if not d:
            raise EOFError
        buf += d
    if buf[:4] == b"sqle":
        while b"\0" not in buf:
            buf += c.recv(4096)
        return buf, dec_request(buf)
    if buf[:2] == b"sq":
        length = struct.unpack(">h", unsixbit(buf[2:10])[:2])[0]
        total = 10 + length - 6
    else:
        length = struct.unpack(">h", buf[:2])[0]
        total = length
    while len(buf) < total:
        d = c.recv(4096)
        if not d:
            raise EOFError
        buf += d
    return buf, dec_request(buf)


def server_ident():
    return {"pid": os.getpid(), "host": "peerhost", "computer": "PEER", "cwd": "/", "uid": 0, "gid": 0}


def reply_packet(word, status, extra=b""):
    m = {"level": 61, "service": {"name": "sqlexec", "name1": "vn", "level1": 61, "name2": "soctcp",
                                  "level2": 1}, "status": status, "ident": server_ident()}
    return struct.pack(">H", word) + extra + enc_packet(m) + struct.pack(">H", END)


def echo(c):
    c.settimeout(None)  # a time-out would make the urgent byte's recv wait for data
    while True:
        r, _, x = select.select([c], [], [c], 10)
        if x:
            try:
                b = c.recv(1, socket.MSG_OOB)
                c.sendall(b"OOB:" + b)
                continue
            except OSError:
                pass
        if not r and not x:
            return
        if r:
            d = c.recv(4096)
            if not d:
                return
            c.sendall(d)


def listener(kind, path):
    if kind == "tcp":
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", 0))
        ls.listen(16)
        print(ls.getsockname()[1], flush=True)
    else:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        ls = socket.socket(socket.AF_UNIX)
        ls.bind(path)
        ls.listen(16)
        print("ready", flush=True)
    return ls


def serve(kind, path, knobs):
    ls = listener(kind, path)
    ls.settimeout(20)
    c, _ = ls.accept()
    ls.close()
    c.settimeout(20)
    _, req = read_request(c)
    print(json.dumps(req), flush=True)
    knob = dict((k.split("=", 1) + [""])[:2] for k in knobs) if knobs else {"accept": ""}
    if "slow" in knob:
        time.sleep(int(knob["slow"]) / 1000.0)
    if "csm" in knob:
        serve_csm(c, knob)
        return
    if "mux" in knob:
        serve_mux(c, req, knob)
        return
    if "silent" in knob:
        c.recv(1)
        return
    if "refuse" in knob:
        body = reply_packet(0x64, {"err": int(knob["refuse"]), "err2": -1, "msgs": [[1, "refused"]]})
        c.sendall(mux_header(len(body) + 6, 3, 61, 2056) + body)
        c.sendall(b"")
        try:
            c.recv(10)
        except OSError:
            pass
        return
    if "old-accept" in knob:
        c.sendall(struct.pack(">HH", 0x0F, 0x0F) + enc_old({"status": {"err": 0, "word": 7}}))
        echo(c)
        return
    if "old-error" in knob:
        c.sendall(enc_old({"status": {"err": int(knob["old-error"]), "err2": -2,
                                      "msgs": [[9, "old refusal"]]}}))
        return
    if "continue" in knob:
        body = reply_packet(0x6E, {"err": 0})
        c.sendall(mux_header(len(body) + 6, 2, 61, 2056) + body)
        time.sleep(0.05)
        flag = int(knob["continue"] or "0")
        c.sendall(reply_packet(0x6F, {"err": -951 if flag else 0}, struct.pack(">H", flag)))
        if not flag:
            echo(c)
        return
    body = reply_packet(0x64, {"err": 0, "word": 5})
    data = mux_header(len(body) + 6, 2, 61, 2056) + body
    if "trickle" in knob:
        pause = int(knob["trickle"]) / 1000.0
        try:
            for i in range(len(data)):
                c.sendall(data[i:i + 1])
                time.sleep(pause)
        except OSError:
            return
        echo(c)
        return
    if "close" in knob:
        c.sendall(data[: len(data) // 2])
        c.close()
        return
    c.sendall(data)
    echo(c)


def recv_exact(c, n):
    out = b""
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            raise EOFError
        out += d
    return out


def serve_mux(c, req, knob):
    """A shared connection: sub-connections by slot, data echoed per slot."""
    shared = req.get("header") and req["header"][2] & 0x80
    body = reply_packet(0x64, {"err": 0, "word": 5})
    c.sendall(mux_header(len(body) + 6, 2, (0x80 if shared else 0) | 61, 2056) + body)
    counts, sums = {}, {}
    c.settimeout(20)
    try:
        while True:
            length, typ, ident, word = struct.unpack(">hBBH", recv_exact(c, 6))
            if length <= 6:
                print(json.dumps({"bad": [length, typ, ident, word]}), flush=True)
                return
            data = recv_exact(c, length - 6)
            slot = ident & 0x7F
            if typ == 10:
                sub = {"sub": slot, "header": [length, typ, ident, word]}
                if data[:2] == b"\0\x64":
                    sub["packet"] = dec_packet(data[2:])
                print(json.dumps(sub), flush=True)
                if knob.get("mux") == "refuse":
                    c.sendall(mux_header(22, 12, 0x80, 0) + bytes(16))
                    continue
                rb = reply_packet(0x64, {"err": 0, "word": 5})
                c.sendall(mux_header(len(rb) + 6, 11, 0x80 | slot, 2056) + rb)
            elif typ == 6:
                counts[slot] = counts.get(slot, 0) + len(data)
                sums.setdefault(slot, hashlib.sha256()).update(data)
                c.sendall(mux_header(len(data) + 6, 6, slot, 0) + data)
            else:
                print(json.dumps({"bad": [length, typ, ident, word]}), flush=True)
                return
    except (EOFError, OSError):
        pass
    for slot in sorted(counts):
        print(json.dumps({"slot": slot, "received": counts[slot], "sha256": sums[slot].hexdigest()}), flush=True)
    print(json.dumps({"end": True}), flush=True)


class Transform:
    """The peer side of a test module's data transform."""

    def __init__(self, kind):
        self.kind = kind
        self.acc = b""

    def out(self, msg):
        if self.kind == "xor":
            return bytes(b ^ 90 for b in msg)
        if self.kind == "zlib":
            z = zlib.compress(msg)
            return struct.pack(">II", len(z), len(msg)) + z
        return msg

    def feed(self, data):
        """The messages that the bytes complete."""
        if self.kind == "xor":
            return [bytes(b ^ 90 for b in data)]
        if self.kind != "zlib":
            return [data]
        self.acc += data
        msgs = []
        while len(self.acc) >= 8:
            clen, mlen = struct.unpack(">II", self.acc[:8])
            if len(self.acc) < 8 + clen:
                break
            msg = zlib.decompress(self.acc[8:8 + clen])
            if len(msg) != mlen:
                raise ValueError("frame length")
            msgs.append(msg)
            self.acc = self.acc[8 + clen:]
        return msgs


def send_split(c, data, split):
    if not split:
        c.sendall(data)
        return
    i, k = 0, 1
    while i < len(data):
        c.sendall(data[i:i + k])
        i += k
        k = k % 7 + 1
        time.sleep(0.001)


def serve_csm(c, knob):
    t = Transform(knob["csm"])
    split = "split" in knob
    body = reply_packet(0x6E, {"err": 0})
    c.sendall(mux_header(len(body) + 6, 2, 61, 2056) + body)
    if t.kind == "xor":
        got = b""
        while len(got) < 5:
            d = c.recv(5 - len(got))
            if not d:
                return
            got += d
        if got != b"HELLO":
            print(json.dumps({"error": "greeting", "got": got.hex()}), flush=True)
            return
        if "csm-silent" in knob:
            c.recv(1)
            return
        send_split(c, b"HELLO", split)
    if t.kind == "zlib":
        if c.recv(1) != b"Z":
            print(json.dumps({"error": "greeting"}), flush=True)
            return
        send_split(c, b"Z", split)
    second = t.out(reply_packet(0x6F, {"err": 0}, struct.pack(">H", 0)))
    if "corrupt" in knob:
        second = second[:12] + bytes([second[12] ^ 0xFF]) + second[13:]
    send_split(c, second, split)
    c.settimeout(20)
    h = hashlib.sha256()
    n = 0
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            for msg in t.feed(d):
                h.update(msg)
                n += len(msg)
                send_split(c, t.out(msg), split)
    except (OSError, ValueError, zlib.error) as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return
    print(json.dumps({"received": n, "sha256": h.hexdigest()}), flush=True)


def bare(kind, path):
    ls = listener(kind, path)
    body = reply_packet(0x64, {"err": 0})
    data = mux_header(len(body) + 6, 2, 61, 2056) + body
    while True:
        c, _ = ls.accept()
        try:
            read_request(c)
            c.sendall(data)
            c.recv(1)
        except (OSError, EOFError):
            pass
        c.close()


def client(kind, where, user, password, form="text"):
    if kind == "tcp":
        c = socket.create_connection(("127.0.0.1", int(where)), timeout=10)
    else:
        c = socket.socket(socket.AF_UNIX)
        c.settimeout(10)
        c.connect(where)
    m = {"level": 61, "service": {"name": "sqlexec", "user": user, "password": password,
                                  "version": "9.201", "opaque": "RDS#R000000", "proto": "sqli",
                                  "protonum": 303, "name1": "vn", "level1": 61, "name2": "soctcp",
                                  "level2": 1},
         "opts": {"kind": 2, "flags": 3, "value": "stores"}, "ident": server_ident()}
    if form == "bare":
        # A client below level 60: the line alone, no header, no record.
        m["record"] = False
        c.sendall(enc_text(m))
        got = b""
        c.settimeout(2)
        try:
            while len(got) < 22:
                d = c.recv(100)
                if not d:
                    break
                got += d
        except OSError:
            pass
        print(json.dumps({"old": got.hex()}), flush=True)
        c.close()
        return
    line = enc_text(m)
    data = b"sq" + sixbit(mux_header(len(line) + 6, 1, 61)) + line
    if form.startswith("trickle:"):
        pause = int(form.split(":", 1)[1]) / 1000.0
        start = time.time()
        try:
            for i in range(len(data)):
                c.sendall(data[i:i + 1])
                time.sleep(pause)
        except OSError:
            pass
        print(json.dumps({"trickled": round(time.time() - start, 3)}), flush=True)
        c.close()
        return
    c.sendall(data)
    hdr = b""
    while len(hdr) < 6:
        d = c.recv(6 - len(hdr))
        if not d:
            print(json.dumps({"closed": True}), flush=True)
            return
        hdr += d
    length, typ, ident, word = struct.unpack(">hBBH", hdr)
    body = b""
    while len(body) < length - 6:
        d = c.recv(length - 6 - len(body))
        if not d:
            break
        body += d
    pk = dec_packet(body[2:]) if body[:2] == b"\0\x64" else {}
    print(json.dumps({"type": typ, "level": ident & 0x7F, "err": pk.get("status", {}).get("err")}), flush=True)
    if typ == 2:
        c.sendall(b"hello server")
        print(c.recv(100).decode(), flush=True)
    c.close()


class Stdio:
    """Standard input and output with the calls of a socket."""

    def recv(self, n, flags=0):
        return os.read(0, n)

    def sendall(self, data):
        while data:
            k = os.write(1, data)
            data = data[k:]

    def settimeout(self, t):
        pass


def stdio(log, argv):
    fds = sorted(int(f) for f in os.listdir("/proc/self/fd"))
    with open(log, "a") as f:
        # The last descriptor is the one that listed the others.
        f.write(json.dumps({"argv": argv, "pid": os.getpid(), "fds": fds[:-1]}) + "\n")
    c = Stdio()
    try:
        _, req = read_request(c)
    except EOFError:
        return
    with open(log, "a") as f:
        f.write(json.dumps(req) + "\n")
    body = reply_packet(0x64, {"err": 0, "word": 5})
    c.sendall(mux_header(len(body) + 6, 2, 61, 2056) + body)
    while True:
        d = os.read(0, 65536)
        if not d:
            break
        c.sendall(d)
    with open(log, "a") as f:
        f.write(json.dumps({"eof": True}) + "\n")


def main():
    a = sys.argv[1:]
    if a[0] == "encode":
        m = json.loads(a[1])
        form = m.get("form", "packet")
        if form == "packet":
            out = enc_packet(m)
        elif form == "text":
            out = enc_text(m)
        elif form == "record":
            out = enc_record_m(m)
        elif form == "old":
            out = enc_old(m)
        elif form == "sixbit":
            out = sixbit(bytes.fromhex(m["hex"]))
        elif form == "header":
            out = mux_header(*m["h"])
        print(out.hex())
    elif a[0] == "decode":
        b = bytes.fromhex(sys.stdin.read().strip())
        if a[1] == "packet":
            print(json.dumps(dec_packet(b)))
        elif a[1] == "request":
            print(json.dumps(dec_request(b)))
        elif a[1] == "sixbit":
            print(unsixbit(b).hex())
    elif a[0] == "serve":
        serve(a[1], a[2] if a[1] == "unix" else None, a[3:] if a[1] == "unix" else a[2:])
    elif a[0] == "stdio":
        stdio(a[1], a[2:])
    elif a[0] == "bare":
        bare(a[1], a[2] if len(a) > 2 else None)
    elif a[0] == "client":
        client(a[1], a[2], a[3], a[4], a[5] if len(a) > 5 else "text")


if __name__ == "__main__":
    main()
