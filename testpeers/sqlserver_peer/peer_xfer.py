"""Stand-in server's file transfers and TEXT/BYTE values (extension of
sqlserver_peer.py).

Server-driven file transfer: a statement "xfer JSON" runs a script of
reply-98 steps while its request is answered. Each step is encoded from
the reply's table by this module (not by the library) and the client's
answer (until its 12) is read and checked against the answer table:

  {"op": "open", "name": TEXT | "name_len": N, "mode": M, "flags": F,
   "start": S, "end": 12}
  {"op": "close", "end": 12}
  {"op": "send", "chunk": C, "limit": L, "end": 12, "save": PATH}
        (the client sends the file: its data is written to PATH)
  {"op": "recv", "file": PATH | "hex": HEX, "chunk": C, "err": E}
        (the server sends data chunks of C bytes, ended by 12, or by 13
        and E when "err" is given)
  {"op": "sub", "n": N}          (a sub-command without fields)

The hostile cases are script fields: a name of N bytes ("name_len"), mode
04777, chunk 0, a start beyond the end of the file, chunks sent with no
file open. Every answer is logged as a JSON line {"xfer": step, "ans":
hex, "msgs": [...]}.

TEXT and BYTE values: request 41 (the count) and the chunk streams 39 that
follow request 5 are read into the values bound to the statement (bytes),
so an INSERT stores them into BLOB/TEXT columns of sqlite. Request 38 (a
56-byte descriptor naming a row of the table "blobtable" (knob, default
t) by its first long: the rowid, and its second long: the column index) is answered with the value as a chunk
stream of "chunk" bytes (knob blobchunk=N, default 1024); request 92 (a
count) precedes several 38. The knob blobodd makes chunks of odd sizes.
"""
import json
import struct

P = None


def short(v):
    return struct.pack(">h", v) if v < 0x8000 else struct.pack(">H", v & 0xFFFF)


def long_(v):
    return struct.pack(">i", v) if v < 0x80000000 else struct.pack(">I", v & 0xFFFFFFFF)


def padded(b):
    return b + (b"\0" if len(b) % 2 else b"")


def string(b):
    return struct.pack(">H", len(b)) + padded(b)


# ---------------------------------------------------------------------------
# Reply 98.

def encode_step(step):
    op = step["op"]
    out = short(98)
    if op == "open":
        name = step["name"].encode("latin-1") if "name" in step else b"a" * step["name_len"]
        out += short(0) + string(name) + long_(step.get("mode", 0o644)) + long_(step.get("flags", 0))
        out += long_(step.get("start", 0)) + short(step.get("end", 12))
    elif op == "close":
        out += short(1) + short(step.get("end", 12))
    elif op == "send":
        out += short(2) + short(step.get("chunk", 1024)) + long_(step.get("limit", -1)) + short(step.get("end", 12))
    elif op == "recv":
        if "data" in step:
            data = step["data"]
        elif "file" in step:
            data = open(step["file"], "rb").read()
        else:
            data = bytes.fromhex(step.get("hex", ""))
        c = step.get("chunk", 1024)
        out += short(3)
        for i in range(0, len(data), c):
            piece = data[i:i + c]
            out += short(107) + short(len(piece)) + padded(piece)
        out += short(13) + short(step["err"]) if "err" in step else short(12)
    elif op == "sub":
        out += short(step["n"])
    return out


def read_answer(link, op):
    """The client's answer to one step, until its 12."""
    msgs, data, sized = [], b"", False
    while True:
        c = link.h()
        if c == 12:
            return msgs, data
        if c == 13:
            msgs.append(["error", link.h(), link.h(), link.h(), link.h()])
        elif c == 106 and op == "send" and not sized:
            sized = True
            msgs.append(["size", link.l()])
        elif c == 106:
            n = link.H()
            data += link.take(n + n % 2)[:n]
            msgs.append(["chunk", n])
        elif c == 107:
            msgs.append(["written", link.l()])
        else:
            raise ValueError("answer code %d" % c)


def run_steps(conn, steps):
    """Sends each reply-98 step while a request is answered and reads the
    client's answer (logged); returns [(msgs, data)] per step."""
    link = conn.link
    answers = []
    for i, step in enumerate(steps):
        link.s.sendall(encode_step(step))
        start = len(link.seen)
        msgs, data = read_answer(link, step["op"])
        if step["op"] == "send" and "save" in step:
            with open(step["save"], "wb") as f:
                f.write(data)
        rec = {"xfer": i, "ans": link.seen[start:].hex(), "msgs": msgs}
        with type(conn).log_lock:
            with open(conn.p.logpath, "a") as f:
                f.write(json.dumps(rec) + "\n")
        answers.append((msgs, data))
    return answers


def run_script(conn, steps):
    run_steps(conn, steps)
    return P.r_done(), [98, 15]


# ---------------------------------------------------------------------------
# TEXT and BYTE values.

ABANDONED = object()   # what read_chunks gives for the code that abandons the request


def read_chunks(link, abandon=None):
    """One chunk stream: the value's bytes; ABANDONED when the code
    `abandon` (request 40) comes in place of a chunk."""
    out = b""
    while True:
        c = link.H()
        if abandon is not None and c == abandon:
            return ABANDONED
        if c != 39:
            raise ValueError("chunk code %d" % c)
        n = link.H()
        if n == 0:
            return out
        out += link.take(n + n % 2)[:n]


def read_41(link, caps):
    n = link.h()
    values = [read_chunks(link) for _ in range(n)]
    return [values]


def answer_41(conn, f):
    # The stream values take the places of the BYTE/TEXT values of request 5
    # (read there as None), in order.
    vals = list(f[0])
    params = []
    for p in conn.params:
        if p is _BLOB and vals:
            params.append(vals.pop(0))
        else:
            params.append(p)
    conn.params = params
    return b"", []


_BLOB = object()


def chunk_stream(data, size, odd):
    out = b""
    i, k = 0, 0
    while i < len(data):
        c = size
        if odd:
            c = [1, 1023, 5, 1024, 7][k % 5]
            k += 1
        piece = data[i:i + c]
        out += short(39) + short(len(piece)) + padded(piece)
        i += len(piece)
    return out + short(39) + short(0)


def read_38(link, caps):
    return [link.take(56)]


def answer_38(conn, f):
    d = f[0]
    rowid, col = struct.unpack(">ii", d[4:12])
    table = conn.p.extra.get("blobtable", "t")
    row = conn.db.execute("select * from %s where rowid = ?" % table, (rowid,)).fetchone()
    val = row[col] if row else None
    if isinstance(val, str):
        val = val.encode("latin-1")
    size = int(conn.p.extra.get("blobchunk", "1024"))
    return chunk_stream(val or b"", size, "blobodd" in conn.p.extra), [39]


def setup(peer):
    global P
    P = peer
    orig_statement = peer.Conn.statement

    def statement(self, sql, params=()):
        if sql.startswith("xfer "):
            return run_script(self, json.loads(sql[5:]))
        return orig_statement(self, sql, [b"" if p is _BLOB else p for p in params])

    peer.Conn.statement = statement
    # BYTE and TEXT values of request 5: the 56-byte descriptor; their data
    # follows in request 41.
    for wire in (11, 12):
        peer.register_value(wire, lambda link: (link.take(56), _BLOB)[1])
    peer.register(41, reader=read_41, answer=answer_41)
    peer.register(38, reader=read_38, answer=answer_38)
    peer.register(92, reader=lambda link, caps: [link.h()], answer=lambda conn, f: (b"", []))
    peer.register_knob("blobchunk")
    peer.register_knob("blobodd")
    peer.register_knob("blobtable")
