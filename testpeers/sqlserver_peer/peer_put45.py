"""TEXT and BYTE values of insert-cursor rows for the stand-in database
server (extension of sqlserver_peer.py).

With the knob putblobs=1, BYTE and TEXT columns are described as the wire
types 11 and 12 (56 bytes in a row: the blob descriptor), so that an
insert cursor packs a descriptor for each of them, and the rows the server
sends hold such a descriptor (flag 0x1 for null; else the key of the value
kept by the server in its first long, -1 in its second, the size in its
sixth), which request 38 answers with the value's chunk stream. The rows of request 17
are then read with their descriptors: a null one (flag 0x1) stores NULL,
every other one waits for its chunk stream, which follows the rows in the
same message without a request 41 ({39, n, bytes, pad} ... {39, 0}, one
stream per non-null value in order). When the last stream has come the
rows go into executemany (the values as bytes, like the streams of
request 41) and 15 answers with the count; 17 itself then answers
nothing. Streams that come without waiting rows are an error (-608).
"""
import struct

P = None
ON = [False]
STASH = {}   # values sent in rows' descriptors, by their key


def read_stream(link, caps):
    """The rest of a chunk stream whose first code 39 was read."""
    out = b""
    n = link.H()
    while n:
        out += link.take(n + n % 2)[:n]
        c = link.H()
        if c != 39:
            raise ValueError("chunk code %d" % c)
        n = link.H()
    return [out]


def blob_form(orig):
    def column_form(decl):
        word = (decl or "").strip().upper().split("(")[0].strip()
        if ON[0] and word in ("BYTE", "TEXT"):
            return (11 if word == "BYTE" else 12), 56, 56
        return orig(decl)
    return column_form


def desc_of(v):
    """A row's 56-byte descriptor of a BYTE or TEXT value: null flag 0x1,
    or the key of the stashed value (first long), -1 in the column long
    and the size (sixth long)."""
    if v is None:
        return struct.pack(">hh", 0, 1) + b"\0" * 52
    b = v if isinstance(v, bytes) else str(v).encode("latin-1")
    key = len(STASH) + 1
    STASH[key] = b
    return struct.pack(">hh7i", 0, 0, key, -1, 0, 0, 0, len(b), 0) + b"\0" * 24


def value_form(orig):
    def column_value(decl, v):
        if ON[0] and P.column_form(decl)[0] in (11, 12):
            return desc_of(v)
        return orig(decl, v)
    return column_value


def answer_38_form(orig):
    def answer_38(conn, f):
        key, col = struct.unpack(">ii", f[0][4:12])
        if not ON[0] or col != -1 or key not in STASH:
            return orig(conn, f)
        size = int(conn.p.extra.get("blobchunk", "1024"))
        return orig.__globals__["chunk_stream"](STASH[key], size, "blobodd" in conn.p.extra), [39]
    return answer_38


def patch_late(curs_globals):
    """The row encoders and the 38 answer of modules loaded after this one."""
    mods = []
    if 22 in P.ANSWERS:
        mods.append(P.ANSWERS[22].__globals__)
    if curs_globals and "S" in curs_globals:
        mods.append(curs_globals["S"].__dict__)
    for g in mods:
        if "column_value" in g:
            g["column_value"] = value_form(g["column_value"])
    if 38 in P.ANSWERS:
        P.ANSWERS[38] = answer_38_form(P.ANSWERS[38])


def state(conn):
    s = getattr(conn, "put45", None)
    if s is None:
        s = conn.put45 = {"wait": None}
    return s


def rows_with_blobs(conn, f, curs):
    """Request 17's rows when their columns hold BYTE or TEXT: (insert,
    values, places waiting for a stream), or None for other rows."""
    cs = curs["cstate"](conn)
    cur = cs["open"].get(curs["current_sid"](conn))
    if cur is None or "insert" not in cur:
        return None
    cols = cur["cols"]
    forms = [P.column_form(decl) for _, decl in cols]
    if not any(code in (11, 12) for code, _, _ in forms):
        return None
    size, rows = f
    values, waiting = [], []
    for h in rows:
        b = bytes.fromhex(h)
        v = curs["decode_row"](cols, b)
        off = 0
        for j, (code, _, width) in enumerate(forms):
            if code in (11, 12):
                flags = struct.unpack(">h", b[off + 2:off + 4])[0]
                if flags & 1:
                    v[j] = None
                else:
                    waiting.append((len(values), j))
            off += width
        values.append(v)
    return cur["insert"], values, waiting


def insert(conn, text, values):
    try:
        conn.db.executemany(text, values)
    except P.sqlite3.Error as e:
        code, isam, msg = P.sqlite_error(e)
        return P.r_error(code, isam, 0, msg), [13]
    return P.r_done(len(values)), [15]


def setup(peer):
    global P
    P = peer
    peer.register_knob("putblobs")
    peer.column_form = blob_form(peer.column_form)
    orig = peer.Conn.answer
    g = orig.__globals__   # the cursor module's (its insert cursors and row decoder)
    curs = {k: g[k] for k in ("cstate", "current_sid", "decode_row")} if "decode_row" in g else None

    patched = [False]

    def answer(self, code, f):
        ON[0] = self.p.extra.get("putblobs") == "1"
        if ON[0] and not patched[0]:
            patched[0] = True
            patch_late(g)
        if not ON[0] or curs is None:
            return orig(self, code, f)
        st = state(self)
        if code == 17:
            got = rows_with_blobs(self, f, curs)
            if got is None:
                return orig(self, code, f)
            text, values, waiting = got
            if not waiting:
                return insert(self, text, values)
            st["wait"] = (text, values, waiting)
            return b"", []
        if code == 39:
            w = st["wait"]
            if w is None:
                return P.r_error(-608, 0, 0, "a stream without a row"), [13]
            text, values, waiting = w
            r, j = waiting.pop(0)
            values[r][j] = f[0]
            if waiting:
                return b"", []
            st["wait"] = None
            return insert(self, text, values)
        return orig(self, code, f)

    peer.Conn.answer = answer
    peer.register(39, reader=read_stream)
