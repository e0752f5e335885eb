#!/usr/bin/env python3
"""Extension of the stand-in database server: the fast path to server
routines and smart large objects.

Requests: 101 (routine lookup: the thirteen large-object routine texts give
handles, any other text error 13), 102 (call by handle; its values of
request 5 and its message 104 follow in the same request and are read
here by this module's own decoder of the value encoding), answered by 103
(and 104 when the call sent routine information); 97 (large-object read
and write, pieces of at most 32000 bytes).

Large objects are rows of the sqlite table "lob" in DIR/lobs.db (id, data,
spec). A handle is 72 bytes: the id (little-endian 64 bits) and zeros.
Descriptors are per connection. Status records are built with struct.

Knobs: lob_more=N (read replies bring N more bytes than asked), lob_negtotal
(read replies announce -1), lob_negpiece (the first piece length is -1),
lob_write13 (write replies start with code 13), lob_count103=N (reply 103
brings N more values than the call's results), lob_type22 (a value of type
22 in reply 103), lob_info104 (every lookup also gets reply 104), lob_srvfile
=DIR (where server files are read and written; default the database dir),
lob_short (writes keep one byte fewer than they were sent).

The file routines (to_file, from_file) work on a server file when their
flags have bit 28, else on the client's file through reply 98 (peer_xfer's
steps: open, recv or send, close), once the call's request has been read.

Run as a script it is an encoder of the fast-path messages and replies for
the tests' expected bytes:
  enc JSON CAPS   JSON a list of items: ["101", text, want],
                  ["102", handle, nin, flag], ["104m", id, worda, flag],
                  ["103", [[vt, ind, word, kind, value], ...]],
                  ["104", id, worda, flag, full, b, c, d, list1, list2]
                  with lists of [mode, type, length, xid, w1, w2];
                  ["spec", flags, defopen, est, max, extsz, sbspace],
                  ["stat", size, uid, atime, msec, musec, ctime, refcnt, spec]
"""
import json
import os
import sqlite3
import struct
import sys
import threading

import peer_xfer  # reply 98's encoder and the reader of the client's answers

ROUTINES = [
    "function daltrix.dlx_lo_col_sbinfo(lvarchar,dlx_lo_spec)",
    "function daltrix.dlx_lo_create(dlx_lo_spec,integer,blob)",
    "function daltrix.dlx_lo_release(blob)",
    "function daltrix.dlx_lo_open(blob,integer)",
    "function daltrix.dlx_lo_close(integer)",
    "function daltrix.dlx_lo_seek(integer,int8,integer,int8)",
    "function daltrix.dlx_lo_tell(int,int8)",
    "function daltrix.dlx_lo_truncate(integer,int8)",
    "function daltrix.dlx_lo_filename(blob,lvarchar)",
    "function daltrix.dlx_lo_alter(blob,dlx_lo_spec)",
    "function daltrix.dlx_lo_stat(int,dlx_lo_stat)",
    "function daltrix.dlx_lo_to_file(blob,lvarchar,int,int)",
    "function daltrix.dlx_lo_from_file(int,lvarchar,int,int,int)",
]
HANDLE0 = 7000
PIECE = 32000
SPEC_KIND, STAT_KIND = 0xDADAFEED, 0xFEDABABE


# ---------------------------------------------------------------------------
# Wire helpers (integers big-endian, strings padded to even).

def H(v):
    return struct.pack(">H", v & 0xFFFF)


def L(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def string(b):
    if isinstance(b, str):
        b = b.encode("latin-1")
    return H(len(b)) + b + (b"\0" if len(b) % 2 else b"")


def int8_packed(v):
    if v is None:
        return struct.pack(">hII", 0, 0, 0)
    m = abs(v)
    return struct.pack(">hII", -1 if v < 0 else 1, m & 0xFFFFFFFF, m >> 32)


def int8_mem(v):
    """The 12-byte in-memory int8: low, high, sign, two zero pad bytes."""
    m = abs(v)
    return struct.pack("<IIhxx", m & 0xFFFFFFFF, m >> 32, -1 if v < 0 else 1)


def int8_from_mem(b):
    low, high, sign = struct.unpack("<IIh", b[:10])
    return 0 if sign == 0 else sign * (high << 32 | low)


def extended(vt):
    low = vt & 0xFF
    return (low > 18 and low != 42) or bool(vt & 0x800)


# ---------------------------------------------------------------------------
# The fast-path messages and replies.

def enc_101(text, want):
    return H(101) + string(text) + H(want)


def enc_102(handle, nin, flag):
    return H(102) + L(handle) + H(nin) + H(flag)


def enc_104m(rid, worda, flag):
    return H(104) + int8_packed(rid) + L(worda) + bytes([flag & 0xFF])


def enc_value(vt, ind, word, kind, value, caps):
    out = H(vt)
    if caps & 0x4 and extended(vt):
        out += H(0) + H(0)
    out += H(ind) + H(word)
    if ind < 0:
        return out
    low = vt & 0xFF
    if kind == "int":
        out += L(value) if low in (2, 6, 7) else H(value)
    elif kind == "int8":
        out += int8_packed(value)
    elif kind == "text":
        out += string(value if isinstance(value, bytes) else value.encode("latin-1"))
    elif kind == "bytes":
        b = bytes.fromhex(value) if isinstance(value, str) else value
        out += L(len(b)) + b + (b"\0" if len(b) % 2 else b"")
    elif kind == "raw":
        out += bytes.fromhex(value)
    return out


def enc_103(values, caps):
    return H(103) + H(len(values)) + b"".join(enc_value(*v, caps=caps) for v in values)


def enc_param(p, caps):
    mode, typ, length, xid, w1, w2 = p
    out = bytes([mode & 0xFF]) + H(typ) + L(length)
    if caps & 0x8:
        out += L(xid) + H(w1) + H(w2)
    return out


def enc_104(rid, worda, flag, full, b, c, d, list1, list2, caps):
    out = H(104) + int8_packed(rid) + L(worda) + bytes([flag & 0xFF])
    if full:
        out += L(b) + int8_packed(c) + L(d)
        out += H(len(list1)) + b"".join(enc_param(p, caps) for p in list1)
        out += H(len(list2)) + b"".join(enc_param(p, caps) for p in list2)
    return out


def enc_spec(flags, defopen, est, mx, extsz, sbspace, tail=None):
    name = sbspace.encode("latin-1") if isinstance(sbspace, str) else sbspace
    body = struct.pack("<Iii", SPEC_KIND, flags, defopen) + int8_mem(est) + int8_mem(mx) + struct.pack("<i", extsz)
    body += name[:18].ljust(18, b"\0") + b"\0" * 82 + struct.pack("<ii", -1, -1) + b"\0" * 16
    assert len(body) == 164
    return body


def enc_stat(size, uid, atime, msec, musec, ctime, refcnt, spec):
    body = struct.pack("<I", STAT_KIND) + int8_mem(size) + struct.pack("<iiiiii", uid, atime, msec, musec, ctime, refcnt)
    body += spec + b"\0" * 8
    assert len(body) == 212
    return body


# ---------------------------------------------------------------------------
# The value decoder of the call's message 5 (its own reading of the value
# encoding): [wire, owner, name, value] per value, None for null.

def read_values(link, caps):
    out = []
    for _ in range(link.h()):
        wire = link.H()
        low = wire & 0x7FF
        owner = name = b""
        if caps & 0x4 and ((low > 18 and low != 42) or wire & 0x800):
            owner, name = link.str(), link.str()
        ind, _word = link.h(), link.H()
        v = None
        if ind >= 0:
            if low in (0, 13, 15, 16):
                v = link.str()
            elif low == 1:
                v = link.h()
            elif low in (2, 6, 7):
                v = link.l()
            elif low == 3:
                v = struct.unpack("<d", link.take(8))[0]
            elif low == 4:
                v = struct.unpack("<f", link.take(4))[0]
            elif low in (17, 18):
                sign, lo, hi = struct.unpack(">hII", link.take(10))
                v = None if sign == 0 else sign * (hi << 32 | lo)
            elif low in (40, 41, 43, 44, 46, 47):
                n = link.l()
                if n < 0 or n > 1 << 20:
                    raise ValueError("value length %d" % n)
                v = link.take(n)
            elif low == 45:
                link.l()
                v = link.take(1)
                link.take(1)
            else:
                raise ValueError("value type %d" % wire)
        out.append([wire, owner.decode("latin-1"), name.decode("latin-1"), v])
    return out


# ---------------------------------------------------------------------------
# Requests.

def r_101(link, caps):
    return [link.str().decode("latin-1"), link.h()]


def r_102(link, caps):
    handle, nin, flag = link.l(), link.h(), link.h()
    vals, info = [], None
    if nin > 0:
        code = link.H()
        if code != 5:
            raise ValueError("102 without its values (%d)" % code)
        vals = read_values(link, caps)
    if flag:
        code = link.H()
        if code != 104:
            raise ValueError("102 without its routine information (%d)" % code)
        sign, lo, hi = struct.unpack(">hII", link.take(10))
        info = [sign * (hi << 32 | lo), link.l(), link.take(1)[0]]
    return [handle, nin, flag, vals, info]


def r_97(link, caps):
    op, fd, count, piece = link.h(), link.h(), link.l(), link.h()
    offset = whence = None
    if op in (1, 3):
        sign, lo, hi = struct.unpack(">hII", link.take(10))
        offset = 0 if sign == 0 else sign * (hi << 32 | lo)
        whence = link.h()
    pieces, data = [], b""
    if op in (2, 3):
        while True:
            n = link.h()
            if n < 0 or n > PIECE:
                raise ValueError("piece %d" % n)
            pieces.append(n)
            data += link.take(n + n % 2)[:n]
            if n == 0 or len(data) >= count:
                break
    return [op, fd, count, piece, offset, whence, pieces, data]


def r_error(code, msg=""):
    return H(13) + H(code) + H(0) + H(0) + string(msg)


class Store:
    """The objects of one peer process: a sqlite table, one lock."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("CREATE TABLE IF NOT EXISTS lob (id INTEGER PRIMARY KEY, data BLOB NOT NULL, "
                        "spec BLOB, ctime INTEGER, mtime INTEGER)")

    def q(self, sql, args=()):
        with self.lock:
            return self.db.execute(sql, args).fetchall()


STORE = {}


def store_of(conn):
    path = os.path.join(conn.p.dbdir, "lobs.db")
    if path not in STORE:
        STORE[path] = Store(path)
    return STORE[path]


def handle_bytes(i):
    return struct.pack("<q", i) + b"\0" * 64


def handle_id(b):
    return struct.unpack("<q", b[:8])[0] if b and len(b) >= 8 else -1


class LoState:
    def __init__(self):
        self.fds, self.next = {}, 0


def lo_state(conn):
    if not hasattr(conn, "lob"):
        conn.lob = LoState()
    return conn.lob


def knob(conn, name):
    return conn.p.extra.get(name)


def a_101(conn, f):
    text, want = f
    if text not in ROUTINES:
        return r_error(-674, "routine not found"), [13]
    handle = HANDLE0 + ROUTINES.index(text)
    out, codes = H(101) + L(handle), [101]
    if want or knob(conn, "lob_info104") is not None:
        rid = 500 + ROUTINES.index(text)
        l1 = [[1, 40, 72, 11, 0, 0], [1, 2, 4, 0, 0, 0]]
        l2 = [[2, 2, 4, 0, 0, 0]]
        out += enc_104(rid, 77, 3, True, 8, 9, 10, l1, l2, conn.caps)
        codes.append(104)
    return out, codes


def v_int(v):
    return [2, 0, 0x0A00, "int", v]


def v_int8(v):
    return [17, 0, 0x1300, "int8", v]


def v_bytes(b):
    return [40, 0, 0, "bytes", b]


def v_text(t):
    return [43, 0, 0, "text", t]


class LoError(Exception):
    pass


def obj(conn, fd):
    st = lo_state(conn)
    if fd not in st.fds:
        raise LoError("bad descriptor %d" % fd)
    return st.fds[fd]


def blob_of(conn, i):
    rows = store_of(conn).q("SELECT data FROM lob WHERE id=?", (i,))
    if not rows:
        raise LoError("no object %d" % i)
    return bytes(rows[0][0])


def put_blob(conn, i, data):
    store_of(conn).q("UPDATE lob SET data=?, mtime=strftime('%s','now') WHERE id=?", (data, i))


def new_fd(conn, i, mode):
    st = lo_state(conn)
    st.next += 1
    st.fds[st.next] = {"id": i, "pos": 0, "mode": mode}
    return st.next


def write_at(conn, o, data, pos=None):
    cur = blob_of(conn, o["id"])
    p = o["pos"] if pos is None else pos
    if p > len(cur):
        cur += b"\0" * (p - len(cur))
    cur = cur[:p] + data + cur[p + len(data):]
    put_blob(conn, o["id"], cur)
    o["pos"] = p + len(data)


def srvpath(conn, name):
    return os.path.join(knob(conn, "lob_srvfile") or conn.p.dbdir, os.path.basename(name))


# Bit 28 of the file routines' flags: the file is the server's; without it
# the file is on the client machine and goes through reply 98.
SERVER_FILE = 0x10000000
CLIENT_CHUNK = 4096


def client_file(conn, steps):
    """Runs the steps on the client's file, then closes it; an error answer
    of any step fails the call (after the close)."""
    answers = peer_xfer.run_steps(conn, steps + [{"op": "close"}])
    for msgs, _ in answers:
        for m in msgs:
            if m[0] == "error":
                raise LoError("client file error %d" % m[1])
    return answers


def call(conn, idx, a):
    """The results of routine idx for the argument values a."""
    s = store_of(conn)
    if idx == 0:    # col_sbinfo(column, spec)
        spec = bytearray(a[1])
        spec[36:40] = struct.pack("<i", 16)
        spec[40:58] = b"sbspace1".ljust(18, b" ")
        return [v_bytes(bytes(spec)), v_int(0)]
    if idx == 1:    # create(spec, flags, handle)
        with s.lock:
            cur = s.db.execute("INSERT INTO lob (data, spec, ctime, mtime) VALUES (?, ?, strftime('%s','now'), "
                               "strftime('%s','now'))", (b"", a[0]))
            i = cur.lastrowid
        return [v_bytes(handle_bytes(i)), v_int(new_fd(conn, i, 2))]
    if idx == 2:    # release(handle)
        blob_of(conn, handle_id(a[0]))
        return [v_int(0)]
    if idx == 3:    # open(handle, mode)
        i = handle_id(a[0])
        blob_of(conn, i)
        return [v_int(new_fd(conn, i, a[1]))]
    if idx == 4:    # close(fd)
        obj(conn, a[0])
        del lo_state(conn).fds[a[0]]
        return [v_int(0)]
    if idx == 5:    # seek(fd, offset, whence, newpos)
        o = obj(conn, a[0])
        size = len(blob_of(conn, o["id"]))
        base = {0: 0, 1: o["pos"], 2: size}.get(a[2])
        if base is None or base + a[1] < 0:
            raise LoError("bad seek")
        o["pos"] = base + a[1]
        return [v_int8(o["pos"]), v_int(0)]
    if idx == 6:    # tell(fd, pos)
        return [v_int8(obj(conn, a[0])["pos"]), v_int(0)]
    if idx == 7:    # truncate(fd, offset)
        o = obj(conn, a[0])
        if a[1] < 0:
            raise LoError("bad length")
        put_blob(conn, o["id"], blob_of(conn, o["id"])[:a[1]])
        return [v_int(0)]
    if idx == 8:    # filename(handle, template)
        i = handle_id(a[0])
        blob_of(conn, i)
        return [v_text(a[1].decode("latin-1") + ".%016x" % i)]
    if idx == 9:    # alter(handle, spec)
        i = handle_id(a[0])
        blob_of(conn, i)
        s.q("UPDATE lob SET spec=? WHERE id=?", (a[1], i))
        return [v_int(0)]
    if idx == 10:   # stat(fd, stat)
        o = obj(conn, a[0])
        row = s.q("SELECT data, spec, ctime, mtime FROM lob WHERE id=?", (o["id"],))[0]
        rec = enc_stat(len(row[0]), os.getuid(), row[3], row[3], 250, row[2], 1, bytes(row[1]))
        return [v_bytes(rec), v_int(0)]
    if idx == 11:   # to_file(handle, template, flags, size)
        i = handle_id(a[0])
        data = blob_of(conn, i)
        name = a[1].decode("latin-1") + ".%016x" % i
        if not (a[2] & SERVER_FILE):  # the client's file, written through reply 98
            client_file(conn, [{"op": "open", "name": name, "flags": 0x24, "mode": 0o644},
                               {"op": "recv", "data": data, "chunk": CLIENT_CHUNK}])
            return [v_int(len(data)), v_text(name)]
        with open(srvpath(conn, name), "wb") as fh:
            fh.write(data)
        return [v_int(len(data)), v_text(name)]
    if idx == 12:   # from_file(fd, name, flags, offset, count)
        o = obj(conn, a[0])
        if not (a[2] & SERVER_FILE):  # the client's file, read through reply 98
            got = client_file(conn, [{"op": "open", "name": a[1].decode("latin-1"), "flags": 0x10,
                                      "start": a[3]},
                                     {"op": "send", "chunk": CLIENT_CHUNK, "limit": a[4]}])
            msgs, data = got[1]
            if not msgs or msgs[0] != ["size", len(data)]:
                raise LoError("the client sent %d bytes of %s" % (len(data), msgs[:1]))
            write_at(conn, o, data)
            return [v_int(len(data))]
        with open(srvpath(conn, a[1].decode("latin-1")), "rb") as fh:
            fh.seek(a[3])
            data = fh.read() if a[4] < 0 else fh.read(a[4])
        write_at(conn, o, data)
        return [v_int(len(data))]
    raise LoError("routine %d" % idx)


class Later(str):
    """A call answered once its request has been read to the end (the
    client listens for reply 98 only then): run as the request's text."""

    def __new__(cls, fn):
        s = super().__new__(cls, "")
        s.fn = fn
        return s


def a_102(conn, f):
    handle, nin, flag, vals, info = f
    idx = handle - HANDLE0
    if idx < 0 or idx >= len(ROUTINES):
        return r_error(-674, "no routine %d" % handle), [13]
    if idx in (11, 12) and len(vals) > 2 and isinstance(vals[2][3], int) and not (vals[2][3] & SERVER_FILE):
        conn.text, conn.params = Later(lambda: answer_102(conn, idx, vals, info)), []
        return b"", []
    return answer_102(conn, idx, vals, info)


def answer_102(conn, idx, vals, info):
    try:
        res = call(conn, idx, [v[3] for v in vals])
    except (LoError, IndexError, TypeError, OSError, struct.error) as e:
        return r_error(-9810, str(e)), [13]
    if knob(conn, "lob_type22") is not None:
        res = res[:-1] + [[22, 0, 0, "raw", "0000"]]
    extra = knob(conn, "lob_count103")
    if extra is not None:
        res = res + [v_int(0)] * int(extra or 1)
    out, codes = enc_103(res, conn.caps), [103]
    if info is not None:
        out += enc_104(info[0], info[1], info[2], False, 0, 0, 0, [], [], conn.caps)
        codes.append(104)
    return out, codes


def a_97(conn, f):
    op, fd, count, piece, offset, whence, pieces, data = f
    try:
        o = obj(conn, fd)
        if op in (1, 3):
            size = len(blob_of(conn, o["id"]))
            base = {0: 0, 1: o["pos"], 2: size}.get(whence)
            if base is None or base + offset < 0:
                raise LoError("bad seek")
            o["pos"] = base + offset
    except LoError:
        o = None
    if op in (0, 1):
        if o is None or knob(conn, "lob_negtotal") is not None:
            return H(97) + H(0) + L(-1) + H(0), [97]
        cur = blob_of(conn, o["id"])
        chunk = cur[o["pos"]:o["pos"] + count]
        o["pos"] += len(chunk)
        more = knob(conn, "lob_more")
        if more is not None:
            chunk += b"\xAA" * int(more or 1)
        out = H(97) + H(0) + L(len(chunk))
        if knob(conn, "lob_negpiece") is not None:
            return out + H(-1), [97]
        if not chunk:
            out += H(0)
        for k in range(0, len(chunk), PIECE):
            p = chunk[k:k + PIECE]
            out += H(len(p)) + p + (b"\0" if len(p) % 2 else b"")
        return out, [97]
    if knob(conn, "lob_write13") is not None:
        return r_error(-9810, "refused"), [13]
    if o is None:
        return H(97) + H(0) + L(-9810), [97]
    if knob(conn, "lob_short") is not None and data:
        data = data[:-1]
    write_at(conn, o, data)
    return H(97) + H(0) + L(len(data)), [97]


def setup(peer):
    orig_statement = peer.Conn.statement

    def statement(self, sql, params=()):
        if isinstance(sql, Later):
            return sql.fn()
        return orig_statement(self, sql, params)

    peer.Conn.statement = statement
    peer.register(101, reader=r_101, answer=a_101)
    peer.register(102, reader=r_102, answer=a_102)
    peer.register(97, reader=r_97, answer=a_97)
    for k in ("lob_more", "lob_negtotal", "lob_negpiece", "lob_write13", "lob_count103", "lob_type22",
              "lob_info104", "lob_srvfile", "lob_short"):
        peer.register_knob(k)


def encode(items, caps):
    out = b""
    for it in items:
        k, a = it[0], it[1:]
        if k == "101":
            out += enc_101(*a)
        elif k == "102":
            out += enc_102(*a)
        elif k == "104m":
            out += enc_104m(*a)
        elif k == "103":
            out += enc_103(a[0], caps)
        elif k == "104":
            out += enc_104(*a, caps=caps)
        elif k == "spec":
            out += enc_spec(*a)
        elif k == "stat":
            a = list(a)
            a[7] = bytes.fromhex(a[7])
            out += enc_stat(*a)
        elif k == "hex":
            out += bytes.fromhex(a[0])
    return out


if __name__ == "__main__":
    if sys.argv[1] == "enc":
        print(encode(json.loads(sys.argv[2]), int(sys.argv[3], 0) if len(sys.argv) > 3 else 0xBD).hex())
