#!/usr/bin/env python3
"""Expected results of datetime and interval operations, from Python's
datetime and timedelta and a month-arithmetic model written from the
description of the operations (timedelta has no months).

Reads one case per line on stdin and writes one result per line:
  add  DT S E  IV IS IE W        datetime text plus interval text
  sub  A B S E                   A - B (YEAR TO E) as DAY(9) TO E or MONTH(6) TO MONTH
  cmp  A B S E                   -1, 0, 1 (YEAR TO E texts)
  ext  DT S E S2 E2              a datetime extended to another qualifier
  ivc  IV W S E  W2 S2 E2        interval copy into another qualifier
Units: 0 year, 2 month, 4 day, 6 hour, 8 minute, 10 second, 11..15 fraction(n).
A failure is written as "ERR <code>".
"""
import datetime as dt
import sys

NOW_YEAR = 2001  # the fixed clock of the test: 2001-06-15 UTC
SEPS = {0: '-', 2: '-', 4: ' ', 6: ':', 8: ':', 10: '.'}
UNITS = [0, 2, 4, 6, 8, 10]
MICRO = {4: 86400 * 10**5, 6: 3600 * 10**5, 8: 60 * 10**5, 10: 10**5}


def month_len(m, y):
    if m == 2:
        if y == 0:
            return 29
        return 29 if (y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)) else 28
    return [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1]


def units_of(s, e):
    return [u for u in UNITS if s <= u <= min(e, 10)]


def parse_fields(text, s, e):
    """Fields of a datetime text of qualifier s..e (our own writer's layout)."""
    t = text.strip()
    f = {}
    frac = 0
    if e > 10:
        t, fr = t.split('.')
        frac = int((fr + '00000')[:5])
    parts = []
    cur = ''
    for ch in t:
        if ch.isdigit():
            cur += ch
        else:
            parts.append(cur)
            cur = ''
    parts.append(cur)
    for u, p in zip(units_of(s, e), parts):
        f[u] = int(p)
    f['frac'] = frac
    return f


def write_dt(f, s, e):
    out = ''
    for u in units_of(s, e):
        w = 4 if u == 0 else 2
        if u != s:
            out += SEPS[u - 2]
        out += str(f[u]).rjust(w, '0')
    if e > 10:
        out += '.' + str(f['frac']).rjust(5, '0')[:e - 10]
    return out


def write_iv(neg, f, s, e, w):
    first = True
    out = ''
    for u in units_of(s, e):
        if first:
            digits = str(f[u])
            out += ' ' * (w - len(digits)) + ('-' if neg else ' ') + digits
            first = False
        else:
            out += SEPS[u - 2] + str(f[u]).rjust(2, '0')
    if e > 10:
        out += '.' + str(f['frac']).rjust(5, '0')[:e - 10]
    return out


def parse_iv(text, s, e):
    t = text.strip()
    neg = t.startswith('-')
    if neg:
        t = t[1:]
    f = parse_fields(t, s, e)
    return neg, f


def iv_micro(f, s, e):
    m = 0
    for u in units_of(s, e):
        m += f[u] * MICRO[u]
    if e > 10:
        m += f['frac']
    return m


def split_micro(m, s, e, w):
    f = {'frac': 0}
    r = m
    for u in units_of(s, e):
        f[u] = r // MICRO[u]
        r %= MICRO[u]
    if e > 10:
        cut = 10 ** (15 - e)
        f['frac'] = r // cut * cut
    first = units_of(s, e)[0]
    if f[first] >= 10 ** w:
        return None
    return f


def to_datetime(f, s, e, year=None):
    y = f.get(0, year)
    return dt.datetime(y, f.get(2, 1), f.get(4, 1), f.get(6, 0), f.get(8, 0), f.get(10, 0),
                       f['frac'] * 10)


def from_datetime(d, s, e):
    f = {0: d.year, 2: d.month, 4: d.day, 6: d.hour, 8: d.minute, 10: d.second,
         'frac': d.microsecond // 10}
    return f


def add(dtext, s, e, itext, i_s, i_e):
    f = parse_fields(dtext, s, e)
    neg, iv = parse_iv(itext, i_s, i_e)
    sign = -1 if neg else 1
    if i_s <= 2:  # year-month interval
        months = sign * ((iv.get(0, 0) * 12) + iv.get(2, 0))
        if s == 0:
            total = f[0] * 12 + (f.get(2, 1) - 1) + months
            y, m = divmod(total, 12)
            m += 1
            if y < 1 or y > 9999:
                return 'ERR -1267'
            f[0] = y
            if 2 in f:
                f[2] = m
        else:
            m = f[2] + months
            if m < 1 or m > 12:
                return 'ERR -1267'
            f[2] = m
            y = 0
        if 4 in f and f[4] > month_len(f.get(2, 1) if 2 in f else 1, f.get(0, 0)):
            if 2 in f:
                return 'ERR -1267'
        return write_dt(f, s, e)
    delta = sign * iv_micro(iv, i_s, i_e)
    if s <= 2:
        base = to_datetime(f, s, e, NOW_YEAR)
        try:
            r = base + dt.timedelta(microseconds=delta * 10)
        except OverflowError:
            return 'ERR -1204'
        if s == 2 and r.year != NOW_YEAR:
            return 'ERR -1267'
        return write_dt(from_datetime(r, s, e), s, e)
    # The datetime starts at DAY or later: no carry past its first unit.
    time = sum(f[u] * MICRO[u] for u in units_of(max(s, 6), e) if u >= 6) + (f['frac'] if e > 10 else 0)
    total = time + delta
    if s == 4:
        carry, rest = divmod(total, MICRO[4])
        day = f[4] + carry
        if day < 1 or day > 31:
            return 'ERR -1267'
        g = split_micro(rest, 6, e, 2) if e >= 6 else {'frac': 0}
        g[4] = day
        return write_dt(g, s, e)
    limit = {6: 24 * MICRO[6], 8: 60 * MICRO[8], 10: 60 * MICRO[10]}[s]
    if total < 0 or total >= limit:
        return 'ERR -1267'
    return write_dt(split_micro(total, s, e, 2), s, e)


def sub(a, b, s, e):
    fa, fb = parse_fields(a, s, e), parse_fields(b, s, e)
    if e < 4:
        ma = fa[0] * 12 + fa.get(2, 1) - 1
        mb = fb[0] * 12 + fb.get(2, 1) - 1
        d = ma - mb
        return write_iv(d < 0, {2: abs(d), 'frac': 0}, 2, 2, 6)
    da, db = to_datetime(fa, s, e), to_datetime(fb, s, e)
    delta = da - db
    micro = (delta.days * 86400 + delta.seconds) * 10**5 + delta.microseconds // 10
    g = split_micro(abs(micro), 4, e, 9)
    return write_iv(micro < 0, g, 4, e, 9)


def cmp(a, b, s, e):
    da, db = to_datetime(parse_fields(a, s, e), s, e), to_datetime(parse_fields(b, s, e), s, e)
    return str((da > db) - (da < db))


def ivc(text, w, s, e, w2, s2, e2):
    neg, f = parse_iv(text, s, e)
    if e2 < s:
        return 'ERR -1266'
    m = iv_micro(f, s, e)
    m -= m % (MICRO[e2] if e2 <= 10 else 10 ** (15 - e2))
    g = split_micro(m, s2, e2, w2)
    if g is None:
        return 'ERR -1265'
    return write_iv(neg and m != 0, g, s2, e2, w2)


NOW = {0: 2001, 2: 6, 4: 15, 6: 0, 8: 0, 10: 0, 'frac': 0}


def ext(text, s, e, s2, e2):
    f = parse_fields(text, s, e)
    row = dict(NOW) if s2 < s else {0: 0, 2: 0, 4: 0, 6: 0, 8: 0, 10: 0, 'frac': 0}
    for u in UNITS:
        if u >= s:
            row[u] = 0
    row['frac'] = 0
    for u in units_of(s, e):
        row[u] = f[u]
    if e > 10:
        row['frac'] = f['frac']
    if s2 <= 4 <= e2 and e < 4:
        row[4] = 1
    if s2 <= 2 <= e2 and e < 2:
        row[2] = 1
    if e2 > 10:
        cut = 10 ** (15 - e2)
        row['frac'] = row['frac'] // cut * cut
    return write_dt(row, s2, e2)


def main():
    out = []
    for line in sys.stdin:
        p = line.rstrip('\n').split('|')
        op = p[0]
        if op == 'add':
            out.append(add(p[1], int(p[2]), int(p[3]), p[4], int(p[5]), int(p[6])))
        elif op == 'sub':
            out.append(sub(p[1], p[2], int(p[3]), int(p[4])))
        elif op == 'cmp':
            out.append(cmp(p[1], p[2], int(p[3]), int(p[4])))
        elif op == 'ext':
            out.append(ext(p[1], int(p[2]), int(p[3]), int(p[4]), int(p[5])))
        elif op == 'ivc':
            out.append(ivc(p[1], int(p[2]), int(p[3]), int(p[4]), int(p[5]), int(p[6]), int(p[7])))
        else:
            out.append('?')
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
