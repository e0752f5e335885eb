#!/usr/bin/env python3
"""The cursor tests' table: make DB N (rows of INTEGER, CHAR(20),
VARCHAR(40), DECIMAL(12,2), DATE as day numbers, FLOAT, INT8 with nulls),
or dump DB [QUERY] (one line a row, fields by '|', NULL for a null,
decimals with two places through `decimal`, dates as day numbers checked
through `datetime`, floats by repr)."""
import datetime
import decimal
import sqlite3
import sys

COLS = "i integer, c char(20), v varchar(40), d decimal(12,2), dt date, f float, b int8"


def make(path, n):
    db = sqlite3.connect(path)
    db.execute("drop table if exists t")
    db.execute("create table t (%s)" % COLS)
    rows = []
    for k in range(1, n + 1):
        def nul(j, v):
            return None if (k + j) % 11 == 0 else v
        rows.append((k, nul(1, "c%05d" % k), nul(2, "varying text %d" % (k * 7)),
                     nul(3, str(decimal.Decimal(k * 123 - 50000) / 100)), nul(4, 40000 + k),
                     nul(5, k / 8.0 - 17.25), nul(6, k * 10000000007 * (-1 if k % 3 == 0 else 1))))
    db.executemany("insert into t values (?, ?, ?, ?, ?, ?, ?)", rows)
    db.commit()


def dump(path, query):
    db = sqlite3.connect(path)
    base = datetime.date(1899, 12, 31)
    for r in db.execute(query):
        out = []
        for j, v in enumerate(r):
            if v is None:
                out.append("NULL")
            elif j == 3:
                out.append(str(decimal.Decimal(str(v)).quantize(decimal.Decimal("0.01"))))
            elif j == 4:
                out.append(str((base + datetime.timedelta(days=int(v)) - base).days))
            elif j == 5:
                out.append(repr(float(v)))
            else:
                out.append(str(v))
        print("|".join(out))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
    else:
        dump(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "select * from t order by i")
