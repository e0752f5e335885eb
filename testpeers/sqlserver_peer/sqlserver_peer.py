#!/usr/bin/env python3
"""Stand-in database server for the SQL runtime's statement road, and an
independent encoder of the client's request messages.

Written from the message tables alone with socket, struct, decimal and
sqlite3: the wire types (integers big-endian, strings as a 16-bit length,
the bytes and a pad to even), the client's requests and the server's
replies. Connection establishment is the one of the sqlconn peer (imported
from its folder); nothing is taken from the library.

  expect JSON     print the hex of the request messages described by JSON
                  (a list of [code, fields...] items, see encode_request)
  serve [--tcp] [--unix PATH] --db DIR --log FILE [knobs]
                  serve connections until stdin closes or 60 s pass idle;
                  prints "port=N" (0 without --tcp) then "ready"
  serve --stdio --db DIR --log FILE [knobs]
                  serve the one connection of a local pipe on descriptors
                  0 and 1 (the program such a connection starts)

Knobs (name=value): proto=N (protocol number of the connect reply, 0 asks
for the version), version=TEXT (answer to the version request), owner=TEXT,
errat=N[:CODE] (statement N fails with CODE, default -201), redirect=SRV:DB
(a DATABASE request is answered with a redirect record), exitat=N (request
N ends with the exit reply 56 instead of 12), unknownat=N (request N gets
the reply code 77), slow=MS (statements wait MS first, watching for the
urgent byte), slowcode=CODE:MS (likewise for the reply to request CODE),
replyat=N:HEX (request N is answered with HEX and 12),
cutat=N (the link is closed half-way through the reply of request N),
refuse=ERR (the connect is refused), dbs=a,b (database list),
infover=N (version number of the server-information reply), hang84 (the
dormancy request is never answered), hang56 (the exit request likewise),
info=HEX (the answer to the server-information request). Extension
modules (peer_*.py beside this file) add requests, answers and knobs.

Texts travel in the database's code set, latin-1. Every exchange is logged as a JSON line: {"n": round trip, "conn": id,
"req": [codes], "hex": request bytes, "reply": [codes], "rhex": reply}.
"""
import ctypes
import ctypes.util
import decimal
import re
import json
import os
import select
import socket
import sqlite3
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sqlconn_peer"))
import sqlconn_peer as estab  # noqa: E402


# ---------------------------------------------------------------------------
# Wire types.

def short(v):
    return struct.pack(">h", v) if v < 0x8000 else struct.pack(">H", v & 0xFFFF)


def long_(v):
    return struct.pack(">i", v) if v < 0x80000000 else struct.pack(">I", v & 0xFFFFFFFF)


def string(b):
    if isinstance(b, str):
        b = b.encode("latin-1", errors="replace")  # the database's code set
    return struct.pack(">H", len(b)) + b + (b"\0" if len(b) % 2 else b"")


def padded(b):
    return b + (b"\0" if len(b) % 2 else b"")


def caps_of(proto, version):
    """Capability bits of the version table, from the protocol number or the
    version text (for the peer's own parsing of the fetch and rows requests)."""
    v = "9.%04d" % proto if proto else version
    if proto == 0 and len(v) >= 2 and "." not in v[:3]:
        v = v[2:]
    table = [("9.0303", None, 0xBD), ("9.0301", None, 0x3D), ("9.03", None, 0x1D),
             ("9.02", None, 0x0D), ("9.00", None, 0x05), ("7.30", "7.z", 0x143),
             ("7.23", "7.z", 0x43), ("7.22", "7.z", 0x03), ("6.00", None, 0x01)]
    vb = v.encode()
    for lo, hi, bits in table:
        if vb >= lo.encode() and (hi is None or vb < hi.encode()):
            return bits
    return 0


# ---------------------------------------------------------------------------
# The client's requests: encoder (for the tests' expected bytes) and reader.

def encode_request(item, caps=0xBD):
    """One request: [code, fields...] in the order of the request table."""
    code, f = item[0], item[1:]
    out = short(code)
    if code == 1:      # count, total length, the pieces, pad
        text = "".join(f[1]).encode() if isinstance(f[1], list) else f[1].encode()
        out += short(f[0]) + short(len(text)) + padded(text)
    elif code == 2:    # ? count, text as a string
        out += short(f[0]) + string(f[1])
    elif code == 3:
        out += string(f[0])
    elif code == 4:
        out += short(f[0])
    elif code == 9:
        out += short(f[0])
        if caps & 0x180:
            out += short(f[1])
    elif code == 17:   # row size, count, rows (each padded)
        size, rows = f[0], f[1]
        out += (long_(size) if caps & 0x10 else short(size)) + short(len(rows) if size else f[2])
        for r in rows:
            out += padded(bytes.fromhex(r))
    elif code == 20:
        out += short(0)
    elif code == 23:
        out += short(f[0]) + long_(f[1]) + short(f[2])
    elif code == 36:
        out += string(f[0]) + short(f[1])
    elif code == 81 and f[0] == 6:   # session environment
        pairs = f[1]
        ev = lambda s: len(s) + len(s) % 2
        total = 6 + sum(ev(n) + ev(v) + 4 for n, v in pairs)
        out += short(6) + short(total) + short(max(ev(n) for n, _ in pairs)) + short(max(ev(v) for _, v in pairs))
        for n, v in pairs:
            out += string(n) + string(v)
        out += short(0) + short(0)
    elif code == 81:
        out += short(1) + short(0) + short(0)
    elif code == 105:
        out += long_(f[0])
    elif code == 32:
        out += short(f[0]) + b"".join(string(s) for s in f[1]) + short(0)
    return out


class Link:
    """Buffered reads of the client's bytes, with the bytes kept for the log."""

    def __init__(self, sock):
        self.s, self.buf, self.seen = sock, b"", b""
        self.oob = 0

    def need(self, n):
        while len(self.buf) < n:
            r, _, x = select.select([self.s], [], [self.s], 30)
            if x:
                try:
                    self.s.recv(1, socket.MSG_OOB)
                    self.oob += 1
                    continue
                except OSError:
                    pass
            if not r and not x:
                raise EOFError("idle")
            d = self.s.recv(65536)
            if not d:
                raise EOFError("closed")
            self.buf += d

    def take(self, n):
        self.need(n)
        b, self.buf = self.buf[:n], self.buf[n:]
        self.seen += b
        return b

    def h(self):
        return struct.unpack(">h", self.take(2))[0]

    def H(self):
        return struct.unpack(">H", self.take(2))[0]

    def l(self):
        return struct.unpack(">i", self.take(4))[0]

    def str(self):
        n = self.H()
        b = self.take(n + n % 2)
        return b[:n]


def complement(pairs):
    """Base-100 complement of digit pairs (a negative decimal's form), in
    place: the last non-zero pair from 100, the ones before it from 99."""
    i = len(pairs) - 1
    while i >= 0 and pairs[i] == 0:
        i -= 1
    if i >= 0:
        pairs[i] = 100 - pairs[i]
        for j in range(i):
            pairs[j] = 99 - pairs[j]
    return pairs


def unpack_decimal(b):
    """A packed decimal (its own reading of the form): None for null."""
    if not b or b[0] == 0:
        return None
    head = b[0]
    pairs = list(b[1:])
    if head & 0x80:
        sign, e100 = 1, (head & 0x7F) - 64
    else:
        sign, e100 = -1, (head ^ 0x7F) - 64
        complement(pairs)   # back
    digits = "".join("%02d" % p for p in pairs) or "0"
    value = decimal.Decimal(digits).scaleb(2 * (e100 - len(pairs)))
    return value if sign > 0 else -value


def read_values(link, caps):
    """Request 5: the values in Python form (None for null)."""
    out = []
    for _ in range(link.h()):
        wire = link.H()
        low = wire & 0x7FF
        if caps & 0x4 and ((low > 18 and low != 42) or wire & 0x800):
            link.str(), link.str()
        ind, _word = link.h(), link.H()
        if ind < 0:
            out.append(None)
            continue
        if low in (0, 13, 15, 16):
            out.append(link.str().decode("latin-1"))
        elif low == 1:
            out.append(link.h())
        elif low in (2, 6, 7):
            out.append(link.l())
        elif low == 3:
            out.append(struct.unpack("<d", link.take(8))[0])
        elif low == 4:
            out.append(struct.unpack("<f", link.take(4))[0])
        elif low in (5, 8):
            d = unpack_decimal(link.str())
            out.append(None if d is None else str(d))
        elif low in (17, 18):
            sign, lo, hi = struct.unpack(">hII", link.take(10))
            out.append(None if sign == 0 else sign * (hi << 32 | lo))
        elif low == 43:
            out.append(link.take(link.l()).decode("latin-1"))
        elif low in VALUE_READERS:
            out.append(VALUE_READERS[low](link))
        elif low in (40, 41, 44, 46, 47):   # opaque values: 32-bit length and the bytes
            out.append(link.take(link.l()).hex())
        elif low == 45:
            link.l()
            out.append(link.take(2)[0] != 0)
        else:
            raise ValueError("value type %d" % wire)
    return out


# Requests and answers added by the peer's extension modules (peer_*.py
# beside this file): each module's setup(peer) registers readers and
# answers per request code through register().
READERS, ANSWERS, KNOBS = {}, {}, set()
VALUE_READERS = {}   # request 5's values of further wire types: reader(link) -> value


def register(code, reader=None, answer=None):
    """reader(link, caps) -> fields; answer(conn, fields) -> (bytes, [reply
    codes]), or NotImplemented to fall back to the built-in answer."""
    if reader is not None:
        READERS[code] = reader
    if answer is not None:
        ANSWERS[code] = answer


def register_value(wire, reader):
    """reader(link) -> the value of a request-5 value of this wire type
    (after its indicator and length word)."""
    VALUE_READERS[wire] = reader


def register_knob(name):
    """A name=value knob kept as text in Peer.extra for an extension."""
    KNOBS.add(name)


def load_extensions():
    import importlib.util
    here = os.path.dirname(os.path.abspath(__file__))
    me = sys.modules[__name__]
    for name in sorted(os.listdir(here)):
        if name.startswith("peer_") and name.endswith(".py"):
            spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(here, name))
            mod = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(mod)
            mod.setup(me)


def read_request(link, caps):
    """One client message: its code and fields (None when unknown)."""
    code = link.H()
    if code in READERS:
        return code, READERS[code](link, caps)
    if code == 1:
        n, total = link.h(), link.H()
        return code, [n, link.take(total + total % 2)[:total].decode("latin-1")]
    if code == 2:
        return code, [link.h(), link.str().decode("latin-1")]
    if code == 3:
        return code, [link.str().decode("latin-1")]
    if code in (4,):
        return code, [link.h()]
    if code == 9:
        f = [link.h()]
        if caps & 0x180:
            f.append(link.h())
        return code, f
    if code == 17:
        size = link.l() if caps & 0x10 else link.H()
        count = link.H()
        rows = [link.take(size + size % 2)[:size].hex() for _ in range(count)] if size else []
        return code, [size, rows]
    if code == 20:
        return code, [link.h()]
    if code == 23:
        return code, [link.h(), link.l(), link.h()]
    if code == 36:
        return code, [link.str().decode("latin-1"), link.h()]
    if code == 81:
        sub = link.h()
        if sub == 1:
            link.h(), link.h()
            return code, [1]
        total, _, _ = link.H(), link.H(), link.H()
        pairs = []
        while True:
            n, v = link.str(), link.str()
            if not n and not v:
                break
            pairs.append([n.decode(errors="replace"), v.decode(errors="replace")])
        return code, [6, total, pairs]
    if code == 105:
        return code, [link.l()]
    if code == 32:
        n = link.h()
        strs = []
        while True:
            s = link.str()
            if not s:
                break
            strs.append(s.decode(errors="replace"))
        return code, [n, strs]
    if code == 5:
        return code, [read_values(link, caps)]
    if code in (6, 7, 10, 11, 12, 16, 19, 22, 24, 26, 35, 37, 40, 43, 49, 53, 56, 59, 84, 87, 108, 109, 111):
        return code, []
    return code, None


# ---------------------------------------------------------------------------
# The describe reply (8) from sqlite's declared column types: the module's
# cursor description carries no types, so the statement is prepared once
# more through the C library to read sqlite3_column_decltype.

_lib = ctypes.CDLL(ctypes.util.find_library("sqlite3") or "libsqlite3.so.0")
_lib.sqlite3_open_v2.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_char_p]
_lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_char_p)]
_lib.sqlite3_column_count.argtypes = [ctypes.c_void_p]
_lib.sqlite3_column_name.argtypes = [ctypes.c_void_p, ctypes.c_int]
_lib.sqlite3_column_name.restype = ctypes.c_char_p
_lib.sqlite3_column_decltype.argtypes = [ctypes.c_void_p, ctypes.c_int]
_lib.sqlite3_column_decltype.restype = ctypes.c_char_p
_lib.sqlite3_finalize.argtypes = [ctypes.c_void_p]
_lib.sqlite3_close.argtypes = [ctypes.c_void_p]
_lib.sqlite3_busy_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int]


def declared_columns(path, sql):
    """[(name, declared type or None)] of a statement, [] when it has no
    columns or does not prepare (its error comes when it runs). A second,
    read-only connection: tables made in this connection's open transaction
    are not seen yet."""
    db, stmt = ctypes.c_void_p(), ctypes.c_void_p()
    if _lib.sqlite3_open_v2(path.encode(), ctypes.byref(db), 1, None) != 0:   # read-only
        _lib.sqlite3_close(db)
        return []
    try:
        _lib.sqlite3_busy_timeout(db, 2000)   # another connection's commit holds the file briefly
        if _lib.sqlite3_prepare_v2(db, sql.encode("latin-1"), -1, ctypes.byref(stmt), None) != 0 or not stmt:
            return []
        try:
            return [(_lib.sqlite3_column_name(stmt, i).decode("latin-1"),
                     (_lib.sqlite3_column_decltype(stmt, i) or b"").decode("latin-1") or None)
                    for i in range(_lib.sqlite3_column_count(stmt))]
        finally:
            _lib.sqlite3_finalize(stmt)
    finally:
        _lib.sqlite3_close(db)


def column_form(decl):
    """(type code, length word, bytes in a row) of a declared type."""
    d = (decl or "").strip().upper()
    m = re.match(r"(\w+)\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?", d)
    word, a, b = (m.group(1), m.group(2), m.group(3)) if m else ("", None, None)
    if word == "SMALLINT":
        return 1, 2, 2
    if word in ("INTEGER", "INT", "SERIAL"):
        return 2, 4, 4
    if word in ("FLOAT", "DOUBLE", "REAL"):
        return 3, 8, 8
    if word in ("DECIMAL", "NUMERIC", "MONEY"):
        prec, scale = int(a or 16), int(b or 0) if a else 255
        return 5, prec * 256 + scale, (prec + (scale & 1) + 3) // 2   # odd scales take a byte more
    if word == "DATE":
        return 7, 4, 4
    if word == "INT8":
        return 17, 10, 10
    if word == "VARCHAR":
        n = int(a or 255)
        return 13, n, n + 1
    n = int(a or 1) if word in ("CHAR", "CHARACTER") else 255   # untyped: text
    return 0, n, n


# Statement types the client acts on; every other verb is 9 here.
STMT_TYPES = {"select": 2, "insert": 6, "database": 1, "create database": 12, "close": 31,
              "commit": 35, "rollback": 36, "execute procedure": 56}


def statement_type(sql):
    w = sql.strip().lower().split()
    if not w:
        return 9
    two = " ".join(w[:2])
    return STMT_TYPES.get(two, STMT_TYPES.get(w[0], 9))


def r_describe(stype, sid, cols, caps):
    wide = caps & 0x04
    names, descs, off = b"", b"", 0
    for name, decl in cols:
        code, length, size = column_form(decl)
        tw = code   # nullable: bit 0x100 clear
        if wide:
            descs += short(len(names)) + long_(off) + short(tw) + long_(0) + string(b"") + string(b"") \
                + short(0) + short(0) + long_(0) + long_(length)
        else:
            descs += short(len(names)) + short(off) + short(tw) + short(length)
        names += name.encode("latin-1") + b"\0"
        off += size
    if len(names) % 2:
        names += b"\0"
    return (short(8) + short(stype) + short(sid) + long_(0) + short(off) + short(len(cols))
            + short(len(names)) + descs + names)


# ---------------------------------------------------------------------------
# Replies.

def r_done(rows=0, warn=0, v5=0, v1=0):
    return short(15) + short(warn) + long_(rows) + long_(v5) + long_(v1)


def r_error(code, isam=0, offset=0, msg="", state=None, smsg=""):
    out = short(13) + short(code) + short(isam) + short(offset)
    if code != -368:
        out += string(msg)
    if code in (0, -937):
        out += (state or "IX000").encode()[:5].ljust(6, b"\0") + string(smsg)
    return out


# The peer's own table from sqlite's messages to the server's error codes.
SQLITE_ERRORS = [("no such table", -206, -111), ("syntax error", -201, 0), ("already exists", -310, 0),
                 ("UNIQUE constraint", -239, -100), ("no such column", -217, 0),
                 ("NOT NULL constraint", -391, 0), ("datatype mismatch", -1213, 0)]


def sqlite_error(e):
    text = str(e)
    for frag, code, isam in SQLITE_ERRORS:
        if frag in text:
            return code, isam, text
    return -999, 0, text


class Conn:
    counter_lock = threading.Lock()
    counter = 0
    log_lock = threading.Lock()

    def __init__(self, peer, sock, ident):
        self.p, self.link, self.id = peer, Link(sock), ident
        self.db, self.dbpath, self.nextid = None, None, 0
        self.text, self.params = None, []
        self.requests = 0
        self.statements = 0
        self.caps = caps_of(peer.proto, peer.version)
        self.env = []
        self.rows = []

    def log(self, req, rhex, reply):
        with Conn.counter_lock:
            Conn.counter += 1
            n = Conn.counter
        rec = {"n": n, "conn": self.id, "req": req, "hex": self.link.seen.hex(), "reply": reply,
               "rhex": rhex.hex(), "oob": self.link.oob}
        self.link.seen = b""
        with Conn.log_lock:
            with open(self.p.logpath, "a") as f:
                f.write(json.dumps(rec) + "\n")

    def send(self, data, req, codes):
        self.log(req, data, codes)
        cut = self.p.knob_at("cutat", self.requests)
        if cut is not None:
            self.link.s.sendall(data[: max(1, len(data) // 2)])
            self.link.s.shutdown(socket.SHUT_RDWR)
            raise EOFError("cut")
        self.link.s.sendall(data)

    def run_text(self):
        sql, params = self.text, self.params
        self.text, self.params = None, []
        return self.statement(sql, params)

    def statement(self, sql, params=()):
        self.statements += 1
        err = self.p.errat
        if err and err[0] == self.statements:
            return r_error(err[1], 0, 0, "statement %d refused" % self.statements), [13]
        words = sql.strip().split()
        if words and words[0].lower() == "raise":
            code = int(words[1])
            state = words[2] if len(words) > 2 else None
            msg = " ".join(words[3:]) if len(words) > 3 else "raised %d" % code
            return r_error(code, 0, 7, msg, state, msg if state else ""), [13]
        if self.db is None:
            return r_error(-349, 0, 0, "no database"), [13]
        try:
            cur = self.db.execute(sql, list(params))
            return r_done(cur.rowcount if cur.rowcount > 0 else 0), [15]
        except sqlite3.Error as e:
            code, isam, text = sqlite_error(e)
            return r_error(code, isam, 0, text), [13]

    def run(self):
        pending, codes, req = b"", [], []
        while True:
            code, f = read_request(self.link, self.caps)
            req.append(code)
            if f is None:
                self.send(r_error(-408, 0, 0, "unknown request %d" % code) + short(12), req, [13, 12])
                return
            if code == 12:
                if self.text is not None:
                    out, c = self.run_text()
                    pending += out
                    codes += c
                self.requests += 1
                n = self.requests
                if self.p.knob_at("unknownat", n) is not None:
                    pending, codes = short(77), [77]
                elif self.p.knob_at("replyat", n) is not None:
                    pending, codes = bytes.fromhex(self.p.knob_at("replyat", n)), ["script"]
                if self.p.knob_at("exitat", n) is not None:
                    self.send(pending + short(56), req, codes + [56])
                else:
                    self.send(pending + (b"" if codes == [77] else short(12)), req, codes + [12])
                pending, codes, req = b"", [], []
                continue
            out, c = self.answer(code, f)
            if out is None:
                return
            if code in (56,) or (code == 81 and f[0] == 1):
                self.send(pending + out, req, codes + c)   # answered at once
                pending, codes, req = b"", [], []
                if code == 56:
                    return
                continue
            pending += out
            codes += c

    def wait_watching(self, ms):
        """Waits up to ms, ending early when the client's urgent byte comes."""
        end = time.time() + ms / 1000.0
        while time.time() < end:
            _, _, x = select.select([], [], [self.link.s], 0.02)
            if x:
                try:
                    self.link.s.recv(1, socket.MSG_OOB)
                    self.link.oob += 1
                    return
                except OSError:
                    pass

    def answer(self, code, f):
        p = self.p
        if code in ANSWERS:
            r = ANSWERS[code](self, f)
            if r is not NotImplemented:
                return r
        if code == 1:
            self.wait_watching(p.slow)
            out, c = self.run_text() if self.text is not None else (b"", [])
            self.text, self.params = f[1], []   # runs at 7, at the next 1 or at the end of the request
            return out, c
        if code == 5:
            self.params = f[0]
            return b"", []
        if code == 7 and self.text is not None:
            return self.run_text()
        if code == 22 and self.text is not None:
            self.nextid += 1
            cols = declared_columns(self.dbpath, self.text) if self.dbpath else []
            return r_describe(statement_type(self.text), self.nextid, cols, self.caps), [8]
        if code == 36:
            name = f[0]
            path = os.path.join(p.dbdir, name + ".db")
            if p.redirect:
                srv, db = p.redirect.split(":", 1)
                rec = short(86) + string(srv) + string(db) + short(2) + long_(3) + string(b"") + string(b"")
                return rec + r_done(), [86, 15]
            if not os.path.exists(path):
                return r_error(-329, -111, 0, name), [13]
            self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
            self.dbpath = path
            return r_done(), [15]
        if code == 37:
            if self.db:
                self.db.close()
            self.db, self.dbpath = None, None
            return r_done(), [15]
        if code in (35, 19, 20):
            if self.db is None:
                return r_error(-349, 0, 0, "no database"), [13]
            try:
                self.db.execute({35: "BEGIN", 19: "COMMIT", 20: "ROLLBACK"}[code])
            except sqlite3.Error as e:
                c, isam, text = sqlite_error(e)
                return r_error(c, isam, 0, text), [13]
            return r_done(), [15]
        if code == 53:
            return short(53) + string(p.version), [53]
        if code == 81 and f[0] == 1 and p.info is not None:
            return bytes.fromhex(p.info), [81]
        if code == 81 and f[0] == 1:
            text = p.version.encode()
            item2 = short(2) + short(4 + len(text)) + long_(p.infover) + padded(text)
            item3 = short(3) + short(4) + long_(0x11)
            item4 = short(4) + short(8) + long_(0x2) + long_(0x4)
            return short(81) + item2 + item3 + item4 + short(0), [81]
        if code == 81:
            self.env = f[2]
            return b"", []
        if code == 84:
            if p.hang84:
                time.sleep(30)
                return None, None
            busy = 1 if (self.db is not None and self.db.in_transaction) else 0
            return short(84) + short(busy), [84]
        if code == 56:
            if p.hang56:
                time.sleep(30)
                return None, None
            return short(56), [56]
        if code == 109:
            self.wait_watching(p.slowcode.get(109, 0))
            return short(109) + string(p.owner), [109]
        if code == 26:
            names = p.dbs if p.dbs is not None else sorted(
                n[:-3] for n in os.listdir(p.dbdir) if n.endswith(".db"))
            return short(26) + b"".join(string(n) for n in names) + short(0), [26]
        return b"", []


class PipeSock:
    """The client's end of a local pipe: requests on descriptor 0, replies
    on descriptor 1 (the server program a local-pipe connection starts)."""

    def fileno(self):
        return 0

    def recv(self, n, flags=0):
        if flags:
            raise OSError("no urgent data on a pipe")
        return os.read(0, n)

    def sendall(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(1, view):]

    def settimeout(self, t):
        pass

    def shutdown(self, how):
        pass

    def close(self):
        os.close(1)


class Peer:
    def __init__(self, args):
        self.dbdir, self.logpath = ".", os.devnull
        self.tcp, self.unix, self.stdio = False, None, False
        self.proto, self.version, self.owner, self.infover = 303, "9.0303", "daltrix", 930
        self.errat, self.redirect, self.slow, self.dbs = None, None, 0, None
        self.slowcode = {}
        self.refuse, self.hang84, self.hang56, self.info = None, False, False, None
        self.at = {}
        self.extra = {}
        i = 0
        while i < len(args):
            a = args[i]
            if a == "--tcp":
                self.tcp = True
            elif a == "--stdio":
                self.stdio = True
            elif a == "--unix":
                i += 1
                self.unix = args[i]
            elif a == "--db":
                i += 1
                self.dbdir = args[i]
            elif a == "--log":
                i += 1
                self.logpath = args[i]
            else:
                k, _, v = a.partition("=")
                if k == "proto":
                    self.proto = int(v)
                elif k == "version":
                    self.version = v
                elif k == "owner":
                    self.owner = v
                elif k == "infover":
                    self.infover = int(v)
                elif k == "errat":
                    n, _, c = v.partition(":")
                    self.errat = (int(n), int(c) if c else -201)
                elif k == "redirect":
                    self.redirect = v
                elif k == "slow":
                    self.slow = int(v)
                elif k == "slowcode":
                    c, _, ms = v.partition(":")
                    self.slowcode[int(c)] = int(ms)
                elif k == "dbs":
                    self.dbs = [d for d in v.split(",") if d]
                elif k == "refuse":
                    self.refuse = int(v)
                elif k == "info":
                    self.info = v
                elif k == "hang84":
                    self.hang84 = True
                elif k == "hang56":
                    self.hang56 = True
                elif k in ("exitat", "unknownat", "cutat", "replyat"):
                    n, _, rest = v.partition(":")
                    self.at.setdefault(k, {})[int(n)] = rest
                elif k in KNOBS:
                    self.extra[k] = v
                else:
                    raise SystemExit("sqlserver_peer: unknown knob " + a)
            i += 1
        self.next_id = 0
        self.idle = time.time()

    def knob_at(self, k, n):
        return self.at.get(k, {}).get(n)

    def establish(self, c):
        _, req = estab.read_request(c)
        if self.refuse is not None:
            status = {"err": self.refuse, "err2": -1, "msgs": [[7, "refused by the peer"]]}
        else:
            status = {"err": 0, "word": 0}
        m = {"level": 61, "service": {"name": "sqlexec", "name1": "vn", "level1": 61, "name2": "soctcp",
                                      "level2": 1, "protonum": self.proto},
             "status": status, "ident": estab.server_ident()}
        body = struct.pack(">H", 0x64) + estab.enc_packet(m) + struct.pack(">H", estab.END)
        c.sendall(estab.mux_header(len(body) + 6, 2, 61, 2056) + body)
        return req, self.refuse is None

    def serve_one(self, c):
        self.next_id += 1
        ident = self.next_id
        try:
            c.settimeout(30)
            req, ok = self.establish(c)
            with Conn.log_lock:
                with open(self.logpath, "a") as f:
                    f.write(json.dumps({"connect": ident, "request": req}) + "\n")
            if not ok:
                return
            c.settimeout(None)
            Conn(self, c, ident).run()
        except (EOFError, OSError, ValueError, struct.error):
            pass
        finally:
            c.close()
            self.idle = time.time()

    def serve(self):
        listeners = []
        port = 0
        if self.tcp:
            ls = socket.socket()
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind(("127.0.0.1", 0))
            ls.listen(32)
            port = ls.getsockname()[1]
            listeners.append(ls)
        if self.unix:
            os.makedirs(os.path.dirname(self.unix), mode=0o700, exist_ok=True)
            if os.path.exists(self.unix):
                os.unlink(self.unix)
            us = socket.socket(socket.AF_UNIX)
            us.bind(self.unix)
            us.listen(32)
            listeners.append(us)
        print("port=%d" % port, flush=True)
        print("ready", flush=True)
        while time.time() - self.idle < 60:
            r, _, _ = select.select(listeners + [sys.stdin], [], [], 0.5)
            if sys.stdin in r and not sys.stdin.buffer.read1(1):
                break
            for ls in listeners:
                if ls in r:
                    c, _ = ls.accept()
                    self.idle = time.time()
                    threading.Thread(target=self.serve_one, args=(c,), daemon=True).start()


def main():
    load_extensions()
    a = sys.argv[1:]
    if a[0] == "expect":
        items = json.loads(a[1])
        caps = int(a[2], 0) if len(a) > 2 else 0xBD
        print(b"".join(encode_request(i, caps) for i in items).hex())
    elif a[0] == "caps":
        print(caps_of(int(a[1]), a[2] if len(a) > 2 else ""))
    elif a[0] == "serve":
        p = Peer(a[1:])
        if p.stdio:
            p.serve_one(PipeSock())
        else:
            p.serve()


if __name__ == "__main__":
    main()
