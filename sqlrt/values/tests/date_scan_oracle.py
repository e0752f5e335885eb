#!/usr/bin/env python3
"""Oracle for reading dates under DBDATE: writes random dates in the text
form of a DBDATE setting and prints 'text<TAB>day count' as Python's
datetime reads the same fields back. Two-digit years take the century by
the rule of the letter given (P: latest date not after today, F: earliest
not before today, C: closest, R: today's century)."""
import datetime
import random
import sys

dbdate, letter, today_s, count, seed = sys.argv[1:6]
today = datetime.date.fromisoformat(today_s)
rnd = random.Random(int(seed))
BASE = datetime.date(1899, 12, 31)

order = [c for c in dbdate.upper() if c in "DMY"]
ydigits = int(dbdate[dbdate.upper().index("Y") + 1])
sep = dbdate[4] if len(dbdate) > 4 else "/"
if sep == "0":
    sep = ""
elif sep not in " -./":
    sep = "/"
pyfmt = {"D": "%d", "M": "%m", "Y": "%Y" if ydigits == 4 else "%y"}


def century(m, d, yy):
    c = today.year // 100
    key = lambda y: (y, m, d)
    now = (today.year, today.month, today.day)
    if letter == "P":
        return c if key(c * 100 + yy) <= now else c - 1
    if letter == "F":
        return c if key(c * 100 + yy) >= now else c + 1
    if letter == "C":
        best = None
        for k in (c - 1, c, c + 1):
            y = k * 100 + yy
            dd = min(d, 28) if m == 2 else d
            dist = abs((datetime.date(y, m, dd) - today).days)
            if best is None or dist < best[0]:
                best = (dist, k)
        return best[1]
    return c


for _ in range(int(count)):
    lo = 1000 if ydigits == 4 else 1900
    day = datetime.date(lo, 1, 1) + datetime.timedelta(days=rnd.randrange(365 * 200))
    if ydigits == 4 and rnd.random() < 0.3:
        day = datetime.date(rnd.randrange(1000, 10000), rnd.randrange(1, 13), rnd.randrange(1, 29))
    text = sep.join(day.strftime(pyfmt[f]) if not (f == "Y" and ydigits == 4)
                    else "%04d" % day.year for f in order)
    # Python reads the same fields back.
    fmt = sep.join(pyfmt[f] for f in order)
    if ydigits == 4:
        parsed = datetime.datetime.strptime(text, fmt).date()
    else:
        # strptime's own two-digit rule differs: read month and day, then apply the century rule.
        parts = dict(zip(order, (text[i:i + 2] for i in range(0, 6, 2)) if not sep
                         else text.split(sep)))
        m, d, yy = int(parts["M"]), int(parts["D"]), int(parts["Y"])
        y = century(m, d, yy) * 100 + yy
        try:
            parsed = datetime.date(y, m, d)
        except ValueError:
            continue
    print(f"{text}\t{(parsed - BASE).days}")
