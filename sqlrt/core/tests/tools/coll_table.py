#!/usr/bin/env python3
"""A table of collection and row columns for the stand-in server:

  make DB N   creates t(id INTEGER, s COLL_SET, l COLL_LIST, r COLL_ROW) in
              the sqlite file DB with N rows: s a SET of INTEGER, l a LIST of
              ROW(a INTEGER, b CHAR(8)), r a ROW(a INTEGER, b CHAR(8)), each
              the counted wire form of coll_wire.py, with the server copies'
              ids 100 + id (s), 200 + id (l) and 0 (r). Prints one line per
              row: id, then the three values' hex.
"""
import os
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "values", "tests", "tools"))
import coll_wire as w  # noqa: E402

WORDS = ["one", "two", "three", "four", "five", "six", "seven", "eight"]


def rows_of(i):
    return [(i * 10 + k, None if (i + k) % 4 == 3 else WORDS[(i + k) % 8]) for k in range(i % 4 + 1)]


def main():
    if len(sys.argv) != 4 or sys.argv[1] != "make":
        raise SystemExit(__doc__)
    db = sqlite3.connect(sys.argv[2])
    db.execute("drop table if exists t")
    db.execute("create table t (id INTEGER, s COLL_SET, l COLL_LIST, r COLL_ROW)")
    for i in range(1, int(sys.argv[3]) + 1):
        s = w.int_list_value(19, sorted({i, i * 3 % 7, 42}), handle=100 + i)
        lst = w.rows_value(21, rows_of(i), handle=200 + i)
        r = w.row_value(i, WORDS[i % 8])
        db.execute("insert into t values (?, ?, ?, ?)", (i, s, lst, r))
        print(i, s.hex(), lst.hex(), r.hex())
    db.commit()


if __name__ == "__main__":
    main()
