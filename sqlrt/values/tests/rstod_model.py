#!/usr/bin/env python3
"""A model of rstod's algorithm (digits accumulated in a double, trailing
zeros of the fraction cost nothing, the power of ten by repeated squaring),
for texts with '.' as the decimal separator. One text per line on stdin;
prints float.hex() of the result or ERR."""
import sys


def pow10(n):
    r, b = 1.0, 10.0
    while n:
        if n & 1:
            r *= b
        b *= b
        n >>= 1
    return r


def rstoi(t):
    t = t.lstrip(' ')
    if not t or t[0] == ' ':
        return None
    i, neg = 0, False
    if t[0] in '+-':
        neg = t[0] == '-'
        i = 1
    if i >= len(t) or not t[i].isdigit():
        return None
    v = 0
    while i < len(t) and t[i].isdigit():
        d = int(t[i])
        if not (v <= 3275 or (v == 3276 and d <= 7)):
            return None
        v = v * 10 + d
        i += 1
    if i < len(t) and t[i] not in ' \n':
        return None
    return -v if neg else v


def rstod(t):
    i = 0
    while i < len(t) and t[i] == ' ':
        i += 1
    neg = False
    if i < len(t) and t[i] in '+-':
        neg = t[i] == '-'
        i += 1
    if i >= len(t) or not (t[i].isdigit() or t[i] == '.'):
        return None
    while i < len(t) and t[i] == '0':
        i += 1
    m, mag, exp = 0.0, 0, 0
    while i < len(t) and t[i].isdigit():
        m = m * 10 + int(t[i])
        mag += 1
        i += 1
    if i < len(t) and t[i] == '.':
        i += 1
        pending = 0
        while i < len(t) and t[i].isdigit():
            pending += 1
            if t[i] != '0':
                m = m * pow10(pending) + int(t[i])
                exp -= pending
                pending = 0
            i += 1
    if i < len(t) and t[i] in 'eE':
        rest = t[i + 1:]
        if not rest or rest[0] == ' ':
            return None
        e = rstoi(rest)
        if e is None:
            return None
        exp += e
        mag += e
        i = len(t)
    if i < len(t) and t[i] not in ' \n':
        return None
    if mag > 308 or mag < -308:
        return None
    r = m
    if exp > 0:
        r *= pow10(exp)
    elif exp < 0:
        r /= pow10(-exp)
    return -r if neg else r


for line in sys.stdin:
    r = rstod(line.rstrip('\n'))
    print('ERR' if r is None else r.hex())
