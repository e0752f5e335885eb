#!/usr/bin/env python3
"""Calendar oracle for the date tests: for day counts (day 1 = 1 January
1900) prints 'n year month day weekday' with weekday 0 = Sunday, from
Python's datetime."""
import datetime
import sys

BASE = datetime.date(1899, 12, 31)
LO, HI = -693594, 2958464
step = int(sys.argv[1]) if len(sys.argv) > 1 else 97

if len(sys.argv) > 2 and sys.argv[2] == "years":
    # Every year of the range: day count and weekday of 1 January, leap flag.
    out = []
    for y in range(1, 10000):
        d = datetime.date(y, 1, 1)
        leap = 1 if (datetime.date(y, 12, 31) - d).days == 365 else 0
        out.append(f"{y} {(d - BASE).days} {d.isoweekday() % 7} {leap}")
    sys.stdout.write("\n".join(out) + "\n")
    sys.exit(0)

days = set(range(LO, HI + 1, step))
days.update([LO, LO + 1, HI - 1, HI, -1, 0, 1, 59, 60, 61, 36524, 36525, 36526])
for y in (1, 4, 100, 400, 1600, 1700, 1800, 1900, 2000, 2100, 2400, 9996, 9999):
    for m, d in ((2, 28), (3, 1), (12, 31), (1, 1)):
        days.add((datetime.date(y, m, d) - BASE).days)
    if y % 4 == 0 and (y % 100 != 0 or y % 400 == 0):
        days.add((datetime.date(y, 2, 29) - BASE).days)
out = []
for n in sorted(days):
    d = BASE + datetime.timedelta(days=n)
    out.append(f"{n} {d.year} {d.month} {d.day} {d.isoweekday() % 7}")
sys.stdout.write("\n".join(out) + "\n")
