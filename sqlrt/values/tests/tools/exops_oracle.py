#!/usr/bin/env python3
"""Arithmetic cases for the expression operators, computed with Python's
decimal and datetime.

Usage: exops_oracle.py SEED COUNT
Each output line: op ltype lvalue rtype rvalue expected
  types: i INTEGER, s SMALLINT, d DECIMAL, f FLOAT, D DATE (yyyy-mm-dd),
         T DATETIME YEAR TO SECOND (yyyy-mm-ddThh:mm:ss), I INTERVAL DAY(5)
         TO SECOND (days:seconds)
  expected: a decimal, a date, a datetime or an interval (days:seconds).
"""
import datetime
import random
import sys
from decimal import Decimal, getcontext

getcontext().prec = 60
seed, count = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(seed)
epoch = datetime.date(1899, 12, 31)


def num(kind):
    if kind == "s":
        return str(rng.randint(-32767, 32767))
    if kind == "i":
        return str(rng.randint(-2**31 + 1, 2**31 - 1))
    if kind == "d":
        return str(Decimal(rng.randint(-10**9, 10**9)) / (10 ** rng.randint(0, 6)))
    return repr(rng.randint(-10**6, 10**6) / 8)  # exact in binary


out = []
for _ in range(count):
    k = rng.random()
    if k < 0.6:
        op = rng.choice("+-*/")
        lt, rt = rng.choice("sidf"), rng.choice("sidf")
        a, b = num(lt), num(rt)
        if op == "/" and Decimal(b) == 0:
            b = "3"
        x, y = Decimal(a), Decimal(b)
        r = {"+": x + y, "-": x - y, "*": x * y, "/": x / y}[op]
        out.append("%s %s %s %s %s %s" % (op, lt, a, rt, b, r))
    elif k < 0.75:
        d = epoch + datetime.timedelta(days=rng.randint(1, 2958000))
        n = rng.randint(-20000, 20000)
        try:
            r = d + datetime.timedelta(days=n)
        except OverflowError:
            continue
        out.append("+ D %s i %d %s" % (d.isoformat(), n, r.isoformat()))
    elif k < 0.85:
        d1 = epoch + datetime.timedelta(days=rng.randint(1, 2958000))
        d2 = epoch + datetime.timedelta(days=rng.randint(1, 2958000))
        out.append("- D %s D %s %d" % (d1.isoformat(), d2.isoformat(), (d1 - d2).days))
    else:
        t = datetime.datetime(rng.randint(1, 9998), rng.randint(1, 12), rng.randint(1, 28),
                              rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
        days, secs = rng.randint(0, 3000), rng.randint(0, 86399)
        try:
            r = t + datetime.timedelta(days=days, seconds=secs)
        except OverflowError:
            continue
        if r.year > 9999:
            continue
        out.append("+ T %s I %d:%d %s" % (t.isoformat(), days, secs, r.isoformat()))
print("\n".join(out))
