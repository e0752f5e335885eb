"""Collection and row columns for the stand-in database server.

A table column declared COLL_SET, COLL_MULTISET, COLL_LIST or COLL_ROW
holds, as a sqlite BLOB, the counted wire form of its value (4-byte
length, descriptor, handle, data length, flag word, packed area), as the
tests build it with sqlrt/values/tests/tools/coll_wire.py. The describe
reply gives such a column the type 19, 20, 21 or 22 with length 0 and no
room in the fixed part of the row; a row carries the value's bytes as
stored, so that the client's decoding meets exactly what the encoder
wrote. Request 105 (release of a server copy of a collection: its 32-bit
id) is read and answered by the peer itself.

Input values of request 5 in the send/receive form (44) that hold a whole
counted collection form (a collection or row host variable: length,
descriptor, handle, data length, flag word, area, and a pad byte after an
odd area) are kept as that form, a BLOB for sqlite; other values of the
form stay the hex of their bytes.
"""
import gc
import struct
import types

P = None

KINDS = {"COLL_SET": 19, "COLL_MULTISET": 20, "COLL_LIST": 21, "COLL_ROW": 22}


def kind_of(decl):
    w = (decl or "").strip().upper().split("(")[0].strip()
    return KINDS.get(w)


def hook_rows():
    """The row encoders of every loaded copy of peer_stmt (each extension
    that needs one loads its own) learn the collection columns."""
    for m in gc.get_objects():
        if not isinstance(m, types.ModuleType) or getattr(m, "_coll48", False):
            continue
        f = getattr(m, "column_value", None)
        if f is None or not getattr(m, "__file__", "").endswith("peer_stmt.py"):
            continue

        def column_value(decl, v, _orig=f):
            if kind_of(decl) is None:
                return _orig(decl, v)
            if not isinstance(v, (bytes, bytearray)) or len(v) < 4 or \
                    struct.unpack(">i", v[:4])[0] != len(v) - 4:
                raise ValueError("collection column without its counted wire form")
            return bytes(v)
        m.column_value = column_value
        m._coll48 = True


def counted_form(body):
    """The area length of a counted collection form's body, or None."""
    if len(body) < 38:
        return None
    nf = struct.unpack_from(">h", body, 24)[0]
    tail = 26 + 84 * nf
    if nf < 0 or tail + 12 > len(body):
        return None
    d = struct.unpack_from(">i", body, tail + 4)[0]
    return d if d >= 0 and 38 + 84 * nf + d == len(body) else None


def read_sendrecv(link):
    n = link.l()
    body = link.take(n)
    d = counted_form(body)
    if d is None:
        return body.hex()
    if d % 2:
        link.take(1)
    return struct.pack(">i", n) + body


def setup(peer):
    global P
    P = peer
    orig_form = peer.column_form

    def column_form(decl):
        k = kind_of(decl)
        return (k, 0, 0) if k is not None else orig_form(decl)
    peer.column_form = column_form
    # The other extensions load after this one: their encoders are hooked
    # when the first connection starts.
    orig_init = peer.Conn.__init__

    def init(self, *a, **kw):
        orig_init(self, *a, **kw)
        hook_rows()
    peer.Conn.__init__ = init
    peer.register_value(44, read_sendrecv)
