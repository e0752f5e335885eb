#!/usr/bin/env python3
"""The sqlite3 model of a collection of ROW(a INTEGER, b CHAR(8)).

Reads a run from stdin, one command a line:
  kind LIST|SET|MULTISET       creates the table (LIST: a position column;
                               SET: UNIQUE(a, b); MULTISET: plain)
  kind LIST|SET|MULTISET ints  the same for a collection of INTEGER (in a;
                               b stays null; SET: UNIQUE(a))
  kind ROW                     a row variable ROW(a INTEGER, b CHAR(8))
  load <hex>                   fills the table from a counted wire form
  sql <statement>              runs a statement on the model
  select <code> <a> <b>        a singleton SELECT gave code (0, 100, -284)
                               and, for 0, the row
  walk <a> <b> <a> <b> ...     a cursor walk fetched these rows in order
  final <hex>                  the packed collection's counted wire form
  area <hex>                   the packed element area alone
Tokens: N for null. Prints OK, or what differs.
"""
import sqlite3
import struct
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coll_wire  # noqa: E402


def tok(v):
    return None if v == "N" else v


def rows(db, kind):
    order = " ORDER BY pos" if kind in ("LIST", "ROW") else ""
    got = [(a, b) for a, b in db.execute("SELECT a, b FROM t" + order)]
    return got if kind == "LIST" else sorted(got, key=repr)


def main():
    db = sqlite3.connect(":memory:")
    kind = None
    ints = False
    errors = []
    for n, line in enumerate(sys.stdin, 1):
        line = line.rstrip("\n")
        cmd, _, rest = line.partition(" ")
        if cmd == "kind":
            kind, _, flavour = rest.partition(" ")
            ints = flavour == "ints"
            uniq = (", UNIQUE(a)" if ints else ", UNIQUE(a, b)") if kind == "SET" else ""
            db.execute("DROP TABLE IF EXISTS t")
            db.execute("CREATE TABLE t(pos INTEGER, a INTEGER, b TEXT%s)" % uniq)
        elif cmd == "load":
            for i, (a, b) in enumerate(coll_wire.decode_rows(bytes.fromhex(rest)), 1):
                db.execute("INSERT INTO t(pos, a, b) VALUES (?, ?, ?)", (i, a, b))
        elif cmd == "sql":
            db.execute(rest)
        elif cmd == "select":
            parts = rest.split(" ")
            count = db.execute("SELECT count(*) FROM t").fetchone()[0]
            want = 100 if count == 0 else (0 if count == 1 else -284)
            if int(parts[0]) != want:
                errors.append("line %d: select gave %s, model %d rows" % (n, parts[0], count))
            elif want == 0:
                got = (None if parts[1] == "N" else int(parts[1]), tok(parts[2]))
                if [got] != rows(db, kind):
                    errors.append("line %d: select %r, model %r" % (n, got, rows(db, kind)))
        elif cmd == "walk":
            parts = rest.split(" ") if rest else []
            got = [(None if parts[i] == "N" else int(parts[i]), tok(parts[i + 1]))
                   for i in range(0, len(parts), 2)]
            if kind not in ("LIST", "ROW"):
                got = sorted(got, key=repr)
            if got != rows(db, kind):
                errors.append("line %d: walk %r, model %r" % (n, got, rows(db, kind)))
        elif cmd == "final":
            got = coll_wire.decode_rows(bytes.fromhex(rest))
            if kind != "LIST":
                got = sorted(got, key=repr)
            if got != rows(db, kind):
                errors.append("line %d: packed %r, model %r" % (n, got, rows(db, kind)))
        elif cmd == "area":
            area = bytes.fromhex(rest)
            if kind == "ROW":
                got = coll_wire.decode_row_area(area)
            elif ints:
                got = [(struct.unpack_from(">i", area, i)[0], None) for i in range(0, len(area), 4)]
            else:
                got = coll_wire.decode_rows_area(area)
            if kind not in ("LIST", "ROW"):
                got = sorted(got, key=repr)
            if got != rows(db, kind):
                errors.append("line %d: area %r, model %r" % (n, got, rows(db, kind)))
    print("OK" if not errors else "\n".join(errors[:5]))


main()
