"""Cursors for the stand-in database server, over sqlite3 cursors.

Requests: 3 (cursor name), 24 (SCROLL), 43 (WITH HOLD) and 108 (AUTOFREE)
mark the cursor being opened; 6 and 87 (open) run the statement request 4
selected (or the text of request 1) with the values of request 5 and keep
its rows; 9 (fetch) answers replies 14 up to the announced buffer size
(rows whole, at least one; at most the array size when one is given),
then 15 when the rows are exhausted, and 10 after it under AUTOFREE; 23
(scroll fetch, directions 1 to 7) answers the rows from the wanted one on
with 25 and the first row's number; 10 closes, 11 closes and releases; 17
(rows of an insert cursor, 16- or 32-bit row size by capability 0x10)
goes into executemany with the INSERT's placeholders, answered by 15 with
the count. 49 ends a statement part: the text described is kept, not run.

An INSERT's describe reply carries the columns of its placeholders (the
named columns, else the table's), so that the client can pack rows.
LVARCHAR columns are described as type 40 with extended type id 1; their
values (rows fetched, rows of request 17, one row a message as rows of
varying length come) are length-prefixed.

BYTE and TEXT columns are described as types 11 and 12: a row holds a
56-byte descriptor naming the cursor, the row and the column, and request
38 (after request 4 with the cursor's id; after 92, as many as it counted)
answers the value as a chunk stream. Request 40 abandons the request being
written (also in place of a chunk of request 41): its statement is not run.
A singleton SELECT (16) of such columns keeps its row for the values.
Request 100 before a fetch is checked against the open cursor's columns
(mode 1, known wire types, lengths not below 0), else -1820; a built-in
column that is not character announced as LVARCHAR then comes as CHAR of
its display width (the value's text, blank-padded).

Knobs: fetcherr=N (the N-th fetch answers -244), moverows=1 (a fetch
answers more rows than the array size), rowwarn=N (row N of each fetch
carries the row-warning bit 0x100), early10=1 (10 comes with the first
fetch's rows), hostile25=N (reply 25 names row N).
"""
import datetime
import decimal
import re
import sqlite3
import struct

P = None
S = None   # peer_stmt's module (its row encoder)
X = None   # peer_xfer's module (its chunk streams)

INSERT = re.compile(r"\s*insert\s+into\s+(\w+)\s*(?:\(([^)]*)\))?\s*values\s*\(", re.I)


def cstate(conn):
    s = getattr(conn, "curs45", None)
    if s is None:
        s = conn.curs45 = {"cursors": {}, "open": {}, "fetches": 0, "single": {}}
    return s


def stmt_state(conn):
    s = getattr(conn, "stmt44", None)
    if s is None:
        s = conn.stmt44 = {"stmts": {}, "cur": None, "ptext": None, "types": None}
    return s


def current_sid(conn):
    return stmt_state(conn)["cur"]


def insert_columns(conn, text):
    m = INSERT.match(text or "")
    if not m or not conn.dbpath:
        return None
    names = m.group(2)
    sel = "select %s from %s" % (names if names else "*", m.group(1))
    return P.declared_columns(conn.dbpath, sel)


CURSOR_BLOB = 0x43555253   # third long of a cursor row's TEXT/BYTE descriptor


def blob_form(decl):
    """11 (BYTE) or 12 (TEXT) for those declared types, else None."""
    w = (decl or "").strip().upper().split("(")[0].strip()
    return {"BYTE": 11, "TEXT": 12}.get(w)


def column_form(decl):
    """The peer's column forms, with BYTE and TEXT columns described as 11
    and 12: a 56-byte descriptor in the row; LVARCHAR(n) as 40 (variable-
    size opaque) with extended type id 1, its values length-prefixed (no
    size of their own in the row)."""
    b = blob_form(decl)
    if b is not None:
        return b, 56, 56
    if lvarchar_form(decl):
        m = re.match(r"\w+\s*\(\s*(\d+)", decl.strip())
        return 40, int(m.group(1)) if m else 2048, 0
    return ORIG_FORM(decl)


def lvarchar_form(decl):
    return (decl or "").strip().upper().split("(")[0].strip() == "LVARCHAR"


def lvarchar_value(v):
    """A length-prefixed value: null flag byte, 32-bit length, the bytes."""
    if v is None:
        return b"\x01" + struct.pack(">i", 0)
    b = to_bytes(v)
    return b"\0" + struct.pack(">i", len(b)) + b


def r_describe(stype, sid, cols, caps):
    """The describe reply with LVARCHAR columns: type 40 with extended
    type id 1 (wide form), type 43 in the narrow form."""
    out = ORIG_DESCRIBE(stype, sid, cols, caps)
    if not any(lvarchar_form(d) for _, d in cols):
        return out
    b = bytearray(out)
    at = 16   # 8, type, id, 32-bit value, row size, count, names length
    for _, decl in cols:
        if caps & 0x04:
            # name offset, value offset, type word, extended type id, owner
            # and name (empty), two shorts, a long, the length
            if lvarchar_form(decl):
                b[at + 8:at + 12] = struct.pack(">i", 1)
            at += 2 + 4 + 2 + 4 + 2 + 2 + 2 + 2 + 4 + 4
        else:
            if lvarchar_form(decl):
                b[at + 4:at + 6] = struct.pack(">H", 43)
            at += 8
    return bytes(b)


ORIG_DESCRIBE = None


ORIG_FORM = None


def blob_desc(value, sid, row, col):
    """The 56-byte descriptor of a fetched TEXT/BYTE value: two shorts
    (0, flags: 1 null), seven longs (row number, column, statement id,
    the mark, 0, the size, 0), four shorts and four longs of zeros. The
    value itself is answered to request 38."""
    size = 0 if value is None else len(to_bytes(value))
    flags = 1 if value is None else 0
    return struct.pack(">hh7i4h4i", 0, flags, row + 1, col, sid, CURSOR_BLOB, 0, size, 0, 0, 0, 0, 0, 0, 0, 0, 0)


def to_bytes(v):
    return v.encode("latin-1") if isinstance(v, str) else bytes(v)


def row_of(conn, cols, row, warn=0, sid=None, index=0):
    if not any(blob_form(d) is not None or lvarchar_form(d) for _, d in cols):
        return S.r_row(conn, cols, row, warn)
    data = b""
    for j, ((_, decl), v) in enumerate(zip(cols, row)):
        if blob_form(decl) is not None:
            data += blob_desc(v, sid or 0, index, j)
        elif lvarchar_form(decl):
            data += lvarchar_value(v)
        else:
            data += S.column_value(decl, v)
    size = struct.pack(">i", len(data)) if conn.caps & 0x04 else struct.pack(">H", len(data))
    return struct.pack(">H", 14) + struct.pack(">H", warn) + size + P.padded(data)


def a_blob(conn, f):
    """Request 38 with a cursor row's descriptor: the statement request 4
    selected must be the open cursor the descriptor names; the value goes
    back as a chunk stream. After request 92 the count it gave must cover
    every 38 of the message."""
    d = f[0]
    flags = struct.unpack(">h", d[2:4])[0]
    row, col, sid, mark = struct.unpack(">4i", d[4:20])
    if mark != CURSOR_BLOB:
        return NotImplemented
    cs = cstate(conn)
    cur = cs["open"].get(sid) or cs["single"].get(sid)
    if sid != current_sid(conn) or cur is None or "rows" not in cur:
        return P.r_error(-400, 0, 0, "no such cursor"), [13]
    pend = cs.get("blobs92")
    if pend is not None and pend[0] == conn.requests:
        if pend[1] <= 0:
            return P.r_error(-408, 0, 0, "more 38 than request 92 counted"), [13]
        cs["blobs92"] = (pend[0], pend[1] - 1)
    if flags & 1 or row < 1 or row > len(cur["rows"]) or col >= len(cur["cols"]):
        return P.r_error(-408, 0, 0, "no such value"), [13]
    v = cur["rows"][row - 1][col]
    size = int(conn.p.extra.get("blobchunk", "1024"))
    return X.chunk_stream(b"" if v is None else to_bytes(v), size, "blobodd" in conn.p.extra), [39]


def a_blobcount(conn, f):
    cstate(conn)["blobs92"] = (conn.requests, f[0])   # for the 38 of this message
    return b"", []


def a_open(conn, f):
    cs = cstate(conn)
    st = stmt_state(conn)
    text = conn.text
    conn.text = None
    sid = st["cur"]
    if text is None:
        text = st["stmts"].get(sid)
    marks = cs.pop("marks", {})
    if text is None:
        return P.r_error(-410, 0, 0, "no statement"), [13]
    params, conn.params = conn.params, []
    if P.statement_type(text) == 6:
        cs["open"][sid] = {"insert": text, "marks": marks, "cols": insert_columns(conn, text) or []}
        return b"", []
    if conn.db is None:
        return P.r_error(-349, 0, 0, "no database"), [13]
    try:
        rows = conn.db.execute(text, list(params)).fetchall()
    except sqlite3.Error as e:
        code, isam, msg = P.sqlite_error(e)
        return P.r_error(code, isam, 0, msg), [13]
    cols = P.declared_columns(conn.dbpath, text) if conn.dbpath else []
    cs["open"][sid] = {"rows": rows, "cols": cols, "pos": 0, "first": 0, "marks": marks, "sid": sid}
    return b"", []


def mark(name):
    def a(conn, f):
        cstate(conn).setdefault("marks", {})[name] = f[0] if f else True
        return b"", []
    return a


# A built-in column that is not character, announced as LVARCHAR (43) by
# request 100, is sent as CHAR of its display width: the value's display
# text, blank-padded.
NOT_CHAR = (1, 2, 3, 5, 7, 17)   # the peer's built-in forms that are not character


def display_width(code, length):
    if code == 1:
        return 6
    if code == 2:
        return 11
    if code == 3:
        return 14
    if code == 5:
        p, s = length >> 8, length & 0xFF
        return (p + 5 if s == 255 else p + 2) + (1 if p == s else 0)
    if code == 7:
        return 10
    if code == 17:
        return 20
    return length


def display_text(code, length, v):
    if code == 3:
        x = float(v)
        t = repr(x)
        n = 15
        while len(t) > 14 and n > 1:
            n -= 1
            t = "%.*g" % (n, x)
        return t
    if code == 5:
        d = decimal.Decimal(str(v))
        if length & 0xFF != 255:
            d = d.quantize(decimal.Decimal(1).scaleb(-(length & 0xFF)), rounding=decimal.ROUND_HALF_UP)
        return format(d, "f")
    if code == 7:
        return (datetime.date(1899, 12, 31) + datetime.timedelta(days=int(v))).strftime("%m/%d/%Y")
    return str(int(v))


def as_announced(cur):
    """The columns and a converter of each row for the announced types."""
    kinds = cur.get("announced") or []
    cols, conv = [], []
    for j, (name, decl) in enumerate(cur["cols"]):
        code, length, _ = column_form(decl)
        if j < len(kinds) and kinds[j] == 43 and code in NOT_CHAR:
            cols.append((name, "CHAR(%d)" % display_width(code, length)))
            conv.append((code, length))
        else:
            cols.append((name, decl))
            conv.append(None)
    if not any(conv):
        return cur["cols"], None
    return cols, lambda row: tuple(v if c is None or v is None else display_text(c[0], c[1], v)
                                   for c, v in zip(conv, row))


def fill(conn, cur, start, bufsize, limit, warnrow=None):
    """Rows from index start while they fit bufsize (at least one)."""
    out, codes, used, n = b"", [], 0, 0
    rows = cur["rows"]
    cols, conv = as_announced(cur)
    i = start
    while i < len(rows):
        r = row_of(conn, cols, conv(rows[i]) if conv else rows[i],
                   0x100 if warnrow is not None and n == warnrow else 0, cur.get("sid"), i)
        size = len(r) - 6 - (2 if conn.caps & 0x04 else 0)   # the row's own bytes (padded)
        if n > 0 and (used + size > bufsize or (limit and n >= limit)):
            break
        out += r
        codes.append(14)
        used += size
        n += 1
        i += 1
    return out, codes, i


def a_fetch(conn, f):
    cs = cstate(conn)
    cur = cs["open"].get(current_sid(conn))
    if cur is None or "rows" not in cur:
        return P.r_error(-400, 0, 0, "cursor not open"), [13]
    cs["fetches"] += 1
    ex = conn.p.extra
    if ex.get("fetcherr") and int(ex["fetcherr"]) == cs["fetches"]:
        return P.r_error(-244, 0, 0, "fetch refused"), [13]
    bufsize = f[0] & 0xFFFF
    limit = f[1] if len(f) > 1 and f[1] > 0 and ex.get("moverows") != "1" else 0
    warnrow = int(ex["rowwarn"]) if ex.get("rowwarn") else None
    out, codes, nxt = fill(conn, cur, cur["pos"], bufsize, limit, warnrow)
    cur["pos"] = nxt
    if nxt >= len(cur["rows"]) or ex.get("early10") == "1":
        out += P.r_done(len(cur["rows"]))
        codes.append(15)
        if cur["marks"].get("autofree"):
            out += struct.pack(">H", 10)
            codes.append(10)
    return out, codes


def a_sfetch(conn, f):
    cs = cstate(conn)
    cur = cs["open"].get(current_sid(conn))
    if cur is None or "rows" not in cur:
        return P.r_error(-400, 0, 0, "cursor not open"), [13]
    d, pos, bufsize = f[0], f[1], f[2] & 0xFFFF
    n = len(cur["rows"])
    first = cur["first"]
    last = cur.get("last", 0)
    target = {1: last + 1, 2: first - 1, 3: 1, 4: n, 5: first, 6: pos, 7: first + pos}.get(d, 0)
    if target < 1 or target > n:
        cur["first"], cur["last"] = (0, 0) if target < 1 else (n + 1, n + 1)
        return P.r_done(0), [15]
    out, codes, nxt = fill(conn, cur, target - 1, bufsize, 0)
    cur["first"], cur["last"] = target, nxt
    h = conn.p.extra.get("hostile25")
    out += struct.pack(">H", 25) + struct.pack(">i", int(h) if h else target)
    return out, codes + [25]


def a_close(conn, f):
    cstate(conn)["open"].pop(current_sid(conn), None)
    return b"", []


def a_release(conn, f):
    cstate(conn)["open"].pop(current_sid(conn), None)
    return NotImplemented


def a_rows(conn, f):
    cs = cstate(conn)
    cur = cs["open"].get(current_sid(conn))
    if cur is None or "insert" not in cur:
        return P.r_error(-413, 0, 0, "no insert cursor"), [13]
    size, rows = f
    cols = cur["cols"]
    values = [decode_row(cols, bytes.fromhex(h)) for h in rows]
    try:
        conn.db.executemany(cur["insert"], values)
    except sqlite3.Error as e:
        code, isam, msg = P.sqlite_error(e)
        return P.r_error(code, isam, 0, msg), [13]
    return P.r_done(len(values)), [15]


def decode_row(cols, b):
    out, off = [], 0
    for _, decl in cols:
        code, length, size = P.column_form(decl)
        if code == 40:
            # Length-prefixed: null flag byte, 32-bit length, the bytes.
            flag, n = struct.unpack(">Bi", b[off:off + 5])
            if n < 0 or off + 5 + n > len(b):
                raise ValueError("lvarchar length %d" % n)
            out.append(None if flag & 1 else b[off + 5:off + 5 + n].decode("latin-1"))
            off += 5 + n
            continue
        v = b[off:off + size]
        off += size
        if code == 0:
            out.append(None if v[:1] == b"\0" else v.decode("latin-1").rstrip(" "))
        elif code == 1:
            x = struct.unpack(">h", v)[0]
            out.append(None if x == -32768 else x)
        elif code in (2, 7):
            x = struct.unpack(">i", v)[0]
            out.append(None if x == -2147483648 else x)
        elif code == 3:
            out.append(None if v == b"\xff" * 8 else struct.unpack("<d", v)[0])
        elif code == 13:
            out.append(None if v[:2] == b"\x01\0" else v[1:1 + v[0]].decode("latin-1"))
        elif code == 17:
            s, lo, hi = struct.unpack(">hII", v)
            out.append(None if s == 0 else (lo | (hi << 32)) * (1 if s > 0 else -1))
        elif code == 5:
            out.append(None if v[0] == 0 else str(P.unpack_decimal(v)))
        else:
            out.append(v.hex())
    return out


def setup(peer):
    global P, S, X
    P = peer
    import sys
    import importlib.util
    import os
    spec = importlib.util.spec_from_file_location(
        "peer_stmt_for_curs", os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_stmt.py"))
    S = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(S)
    S.P = peer
    spec = importlib.util.spec_from_file_location(
        "peer_xfer_for_curs", os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_xfer.py"))
    X = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(X)
    global ORIG_FORM, ORIG_DESCRIBE
    ORIG_FORM = peer.column_form
    peer.column_form = column_form
    ORIG_DESCRIBE = peer.r_describe
    peer.r_describe = r_describe
    for k in ("fetcherr", "moverows", "rowwarn", "early10", "hostile25"):
        peer.register_knob(k)
    mine = {3: mark("name"), 24: mark("scroll"), 43: mark("hold"), 108: mark("autofree"), 6: a_open, 87: a_open,
            9: a_fetch, 23: a_sfetch, 10: a_close, 17: a_rows, 92: a_blobcount}
    orig = peer.Conn.answer

    def answer(self, code, f):
        pend = getattr(self, "curs_ins", None)
        if pend is not None:
            # An INSERT's describe waits for the request after it: 49 (a
            # cursor's statement part) gets the placeholders' columns,
            # anything else the plain describe first.
            self.curs_ins = None
            if code == 49:
                cols = insert_columns(self, pend)
                self.nextid += 1
                st = stmt_state(self)
                st["stmts"][self.nextid] = pend
                st["cur"] = self.nextid
                self.text = None
                return P.r_describe(6, self.nextid, cols or [], self.caps), [8]
            out0, c0 = orig(self, 22, [])
            out1, c1 = answer(self, code, f)
            return out0 + out1, c0 + c1
        if code == 40 or (code == 41 and len(f) > 1):
            abandon(self)
            return b"", []
        if abandoned(self) and code in (5, 6, 7, 16, 59, 87, 41):
            return b"", []
        if code == 100:
            r = check_types(self, f)
            if r is not None:
                return r
        if code in (38, 16, 4):
            r = {38: a_blob, 16: a_execrow, 4: a_single_id}[code](self, f)
            if r is not NotImplemented:
                return r
        if code in mine:
            return mine[code](self, f)
        if code == 11:
            a_release(self, f)
        if code == 49:
            # The end of a statement part: the text was described, it is
            # not run at the end of the message.
            r = orig(self, code, f)
            self.text = None
            return r
        if code in (22, 111) and self.text is not None and P.statement_type(self.text) == 6 and \
                insert_columns(self, self.text):
            self.curs_ins = self.text
            return b"", []
        return orig(self, code, f)

    peer.Conn.answer = answer

    orig_read = peer.read_request

    def read_request(link, caps):
        if peer.READERS.get(41) is not read_41:
            peer.READERS[41] = read_41   # after the other modules registered theirs
        return orig_read(link, caps)

    peer.read_request = read_request
    _ = sys


# ---------------------------------------------------------------------------
# Request 40: the client abandons the request it is writing (a TEXT/BYTE
# value it could not read). It may come inside request 41's streams, in
# place of a chunk; the statement of the request then runs nowhere and the
# request is answered by its end alone.

def read_41(link, caps):
    n = link.h()
    values = []
    for _ in range(n):
        v = X.read_chunks(link, abandon=40)
        if v is X.ABANDONED:
            return [values, True]
        values.append(v)
    return [values]


def abandon(conn):
    conn.text, conn.params = None, []
    conn.curs_abandoned = conn.requests


def abandoned(conn):
    return getattr(conn, "curs_abandoned", None) == conn.requests


# ---------------------------------------------------------------------------
# Request 100 before a fetch of the open cursor request 4 selected: mode 1,
# each entry of a wire type the runtime sends with a length not below 0;
# else -1820. (A count other than the columns' is the client's way of
# saying so: the columns are then answered as they are.)

KNOWN_WIRE = set(range(0, 24)) | {40, 41, 43, 44, 45, 46, 47}


def check_types(conn, f):
    cur = cstate(conn)["open"].get(current_sid(conn))
    if cur is None or "rows" not in cur:
        return None
    mode, types = f
    if mode != 1:
        return P.r_error(-1820, 0, 0, "announced types in mode %d" % mode), [13]
    for wire, _owner, _name, length in types:
        if (wire & 0xFF) not in KNOWN_WIRE or length < 0:
            return P.r_error(-1820, 0, 0, "announced type %d" % wire), [13]
    cur["announced"] = [w & 0xFF for w, _o, _n, _l in types]
    return None


# ---------------------------------------------------------------------------
# A singleton SELECT (request 16) of BYTE or TEXT columns: its row holds the
# descriptors as a cursor's does; the row stays for the requests 4 and 38
# that fetch the values after the statement was released.

def a_execrow(conn, f):
    st = stmt_state(conn)
    sid = st["cur"]
    text = conn.text if conn.text is not None else st["stmts"].get(sid)
    if text is None or conn.dbpath is None:
        return NotImplemented
    cols = P.declared_columns(conn.dbpath, text)
    if not any(blob_form(d) is not None for _, d in cols):
        return NotImplemented
    conn.text = None
    params, conn.params = conn.params, []
    try:
        rows = conn.db.execute(text, list(params)).fetchall()
    except sqlite3.Error as e:
        code, isam, msg = P.sqlite_error(e)
        return P.r_error(code, isam, 0, msg), [13]
    if len(rows) > 1:
        return P.r_error(-284, 0, 0, "more than one row"), [13]
    if not rows:
        return P.r_done(0), [15]
    conn.statements += 1
    cstate(conn)["single"][sid] = {"rows": rows, "cols": cols}
    return row_of(conn, cols, rows[0], 0, sid, 0) + P.r_done(1), [14, 15]


def a_single_id(conn, f):
    """Request 4 naming a released singleton statement whose values are kept."""
    if f[0] in cstate(conn)["single"] and f[0] not in stmt_state(conn)["stmts"]:
        stmt_state(conn)["cur"] = f[0]
        return b"", []
    return NotImplemented
