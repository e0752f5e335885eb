"""Prepared statements, singleton rows and procedures for the stand-in
database server.

Requests: 2 (prepare: the text is kept, not run), 22 and 111 (describe;
the statement gets an id), 49 (end of a prepare), 4 (select a statement
by id), 7 (execute), 11 (release the statement), 16 (execute and send the
one row back: 14 in its column forms, then 15), 59 (execute a procedure:
its rows as 14, then 15), 100 (the client's value types, read and kept).

Procedures: sqlite has none, so "create procedure NAME(a, b) SELECT ..."
keeps the SELECT (its "?" are the arguments in order) in the table
peer_procs of the database; "execute procedure NAME(?, ?)" runs it. The
done reply of 59 sets sqlwarn3 (flag 0x4) when the procedure returns a
different number of values than the client announced with request 100.

DATABASE, CREATE DATABASE and CLOSE DATABASE also run as texts (types 1,
12 and 31 in the describe reply).

Knobs: procwarn=1 always sets sqlwarn3 on 59; dbwarn=FLAGS are the warning
flags of the done reply of a DATABASE text (0x1 sqlwarn1, 0x2 sqlwarn2, ...).
"""
import decimal
import os
import re
import sqlite3
import struct

P = None   # the peer module, given to setup()


def pack_decimal(value, size, scale):
    """A decimal in its packed column form of `size` bytes: a head byte
    (base-100 exponent + 64, high bit for positive; complemented for
    negative) and base-100 digit pairs. None gives the null form (zeros)."""
    if value is None:
        return b"\0" * size
    d = decimal.Decimal(str(value))
    if scale != 255:
        d = d.quantize(decimal.Decimal(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP)
    negative = d < 0
    d = abs(d)
    if d == 0:
        return bytes([0xC0]) + b"\0" * (size - 1)
    ip, _, fp = format(d, "f").partition(".")
    ip = ip.lstrip("0")
    if len(ip) % 2:
        ip = "0" + ip
    if len(fp) % 2:
        fp += "0"
    if ip:
        exp, digs = len(ip) // 2, ip + fp
    else:
        exp = 0
        while fp.startswith("00"):
            fp, exp = fp[2:], exp - 1
        digs = fp
    pairs = [int(digs[i:i + 2]) for i in range(0, len(digs), 2)]
    while pairs and pairs[-1] == 0:
        pairs.pop()
    pairs = (pairs + [0] * size)[: size - 1]
    head = (exp + 64) & 0x7F
    if not negative:
        return bytes([head | 0x80] + pairs)
    return bytes([head ^ 0x7F] + P.complement(pairs))


def column_value(decl, v):
    """One value in the column form of its declared type."""
    code, length, size = P.column_form(decl)
    if code == 0:
        if v is None:
            return b"\0" + b" " * (size - 1)
        b = v if isinstance(v, bytes) else str(v).encode("latin-1", errors="replace")
        return b[:size].ljust(size, b" ")
    if code == 1:
        return struct.pack(">H", 0x8000) if v is None else struct.pack(">h", int(v))
    if code in (2, 7):
        return struct.pack(">I", 0x80000000) if v is None else struct.pack(">i", int(v))
    if code == 3:
        return b"\xff" * 8 if v is None else struct.pack("<d", float(v))
    if code == 5:
        return pack_decimal(v, size, length & 0xFF)
    if code == 13:
        if v is None:
            return b"\x01" + b"\0" * (size - 1)
        b = str(v).encode("latin-1", errors="replace")[: size - 1]
        return bytes([len(b)]) + b + b"\0" * (size - 1 - len(b))
    if code == 17:
        if v is None:
            return struct.pack(">hII", 0, 0, 0)
        n = int(v)
        a = abs(n)
        return struct.pack(">hII", 1 if n >= 0 else -1, a & 0xFFFFFFFF, a >> 32)
    raise ValueError("column type %d" % code)


def r_row(conn, cols, row, warn=0):
    data = b"".join(column_value(decl, v) for (_, decl), v in zip(cols, row))
    size = struct.pack(">i", len(data)) if conn.caps & 0x04 else struct.pack(">H", len(data))
    return struct.pack(">H", 14) + struct.pack(">H", warn) + size + P.padded(data)


def state(conn):
    s = getattr(conn, "stmt44", None)
    if s is None:
        s = conn.stmt44 = {"stmts": {}, "cur": None, "ptext": None, "types": None}
    return s


PROC_CREATE = re.compile(r"\s*create\s+procedure\s+(\w+)\s*\(([^)]*)\)\s*(.*)$", re.I | re.S)
PROC_EXEC = re.compile(r"\s*execute\s+procedure\s+(\w+)\s*\(", re.I)


def proc_body(conn, text):
    """The SELECT behind "execute procedure NAME(...)", or None."""
    m = PROC_EXEC.match(text or "")
    if not m or conn.db is None:
        return None
    try:
        r = conn.db.execute("select body from peer_procs where name = ?", (m.group(1).lower(),)).fetchone()
    except sqlite3.Error:
        return None
    return r[0] if r else None


def describe(conn, text):
    conn.nextid += 1
    sid = conn.nextid
    st = state(conn)
    st["stmts"][sid] = text
    st["cur"] = sid
    body = proc_body(conn, text)
    cols = P.declared_columns(conn.dbpath, body or text) if conn.dbpath else []
    stype = P.statement_type(text)
    if PROC_CREATE.match(text or ""):
        stype, cols = 9, []
    elif stype not in (2, 56):
        cols = []
    return P.r_describe(stype, sid, cols, conn.caps), [8]


def a_prepare(conn, f):
    state(conn)["ptext"] = f[1]
    return b"", []


def compile_error(conn, text):
    """The error reply of a prepared text that sqlite cannot compile
    (EXPLAIN compiles without running), or None."""
    if conn.db is None or PROC_CREATE.match(text) or PROC_EXEC.match(text):
        return None
    try:
        conn.db.execute("explain " + text, [None] * text.count("?")).fetchall()
    except sqlite3.Error as e:
        code, isam, msg = P.sqlite_error(e)
        return P.r_error(code, isam, 0, msg), [13]
    return None


def a_describe(conn, f):
    st = state(conn)
    prepared = st["ptext"] is not None
    text = st["ptext"] if prepared else conn.text
    st["ptext"] = None
    if text is None:
        return P.r_error(-410, 0, 0, "nothing to describe"), [13]
    if prepared:
        err = compile_error(conn, text)
        if err:
            return err
    return describe(conn, text)


def a_stmtid(conn, f):
    st = state(conn)
    if f[0] not in st["stmts"]:
        st["cur"] = None
        return P.r_error(-410, 0, 0, "no statement %d" % f[0]), [13]
    st["cur"] = f[0]
    return b"", []


def current_text(conn):
    """The statement the request runs: a text of request 1, else the one
    request 4 selected."""
    if conn.text is not None:
        t = conn.text
        conn.text = None
        return t
    st = state(conn)
    return st["stmts"].get(st["cur"])


DB_OPEN = re.compile(r"\s*(create\s+)?database\s+(\w+)\s*$", re.I)
DB_CLOSE = re.compile(r"\s*close\s+database\s*$", re.I)


def database_text(conn, text):
    """DATABASE, CREATE DATABASE and CLOSE DATABASE given as text, or None.
    The done reply of an open carries the warning flags of the knob dbwarn."""
    m = DB_OPEN.match(text)
    if m:
        path = os.path.join(conn.p.dbdir, m.group(2) + ".db")
        if m.group(1):
            if os.path.exists(path):
                return P.r_error(-330, 0, 0, m.group(2)), [13]
            open(path, "a").close()
        out, codes = conn.answer(36, [m.group(2), 0])
        if codes == [15]:
            out = P.r_done(0, int(conn.p.extra.get("dbwarn", "0"), 0))
        return out, codes
    if DB_CLOSE.match(text):
        return conn.answer(37, [])
    return None


def a_execute(conn, f):
    text = current_text(conn)
    params, conn.params = conn.params, []
    if text is None:
        return P.r_error(-410, 0, 0, "no statement"), [13]
    db = database_text(conn, text)
    if db is not None:
        return db
    m = PROC_CREATE.match(text)
    if m:
        if conn.db is None:
            return P.r_error(-349, 0, 0, "no database"), [13]
        try:
            conn.db.execute("create table if not exists peer_procs (name text primary key, body text)")
            conn.db.execute("insert into peer_procs values (?, ?)", (m.group(1).lower(), m.group(3).strip()))
        except sqlite3.Error as e:
            code, isam, msg = P.sqlite_error(e)
            return P.r_error(code, isam, 0, msg), [13]
        return P.r_done(0), [15]
    return conn.statement(text, params)


def run_rows(conn, sql, params):
    """(columns, rows) of a query, or an error reply."""
    if conn.db is None:
        return None, (P.r_error(-349, 0, 0, "no database"), [13])
    conn.statements += 1
    try:
        cur = conn.db.execute(sql, list(params))
        rows = cur.fetchall()
    except sqlite3.Error as e:
        code, isam, msg = P.sqlite_error(e)
        return None, (P.r_error(code, isam, 0, msg), [13])
    cols = P.declared_columns(conn.dbpath, sql) if conn.dbpath else []
    return (cols, rows), None


def a_execrow(conn, f):
    text = current_text(conn)
    params, conn.params = conn.params, []
    if text is None:
        return P.r_error(-410, 0, 0, "no statement"), [13]
    res, err = run_rows(conn, text, params)
    if err:
        return err
    cols, rows = res
    if len(rows) > 1:
        return P.r_error(-284, 0, 0, "more than one row"), [13]
    if not rows:
        return P.r_done(0), [15]
    return r_row(conn, cols, rows[0]) + P.r_done(1), [14, 15]


def a_procexec(conn, f):
    text = current_text(conn)
    params, conn.params = conn.params, []
    body = proc_body(conn, text)
    if body is None:
        return P.r_error(-674, 0, 0, "no such procedure"), [13]
    res, err = run_rows(conn, body, params)
    if err:
        return err
    cols, rows = res
    types = state(conn)["types"]
    warn = 0x4 if (conn.p.extra.get("procwarn") == "1" or (types is not None and len(types) != len(cols))) else 0
    out, codes = b"", []
    for r in rows:
        out += r_row(conn, cols, r)
        codes.append(14)
    return out + P.r_done(len(rows), warn), codes + [15]


def a_release(conn, f):
    st = state(conn)
    st["stmts"].pop(st["cur"], None)
    st["cur"] = None
    st["types"] = None
    return b"", []


def a_describe_deferred(conn, f):
    return a_describe(conn, f)


def read_typeinfo(link, caps):
    mode, n = link.h(), link.h()
    out = []
    for _ in range(n):
        wire = link.H()
        low = wire & 0x7FF
        owner = name = b""
        if caps & 0x4 and ((low > 18 and low != 42) or wire & 0x800):
            owner, name = link.str(), link.str()
        out.append([wire, owner.decode("latin-1"), name.decode("latin-1"), link.l()])
    return [mode, out]


def a_typeinfo(conn, f):
    state(conn)["types"] = f[1]
    return b"", []


def setup(peer):
    global P
    P = peer
    peer.register(2, answer=a_prepare)
    peer.register(22, answer=a_describe)
    peer.register(111, answer=a_describe_deferred)
    peer.register(49, answer=lambda conn, f: (b"", []))
    peer.register(4, answer=a_stmtid)
    peer.register(7, answer=a_execute)
    peer.register(11, answer=a_release)
    peer.register(16, answer=a_execrow)
    peer.register(59, answer=a_procexec)
    peer.register(100, reader=read_typeinfo, answer=a_typeinfo)
    peer.register_knob("procwarn")
    peer.register_knob("dbwarn")
