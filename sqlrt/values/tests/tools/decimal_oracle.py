#!/usr/bin/env python3
"""Cases for the decimal arithmetic, computed exactly with Python's decimal.

Each output line: op a b rc result
  a, b, result: S:E:PAIRS (sign 1/0, exponent, pairs as hex bytes) or N (null)
  op: add sub mul div cmp round trunc; for round/trunc b is the place count.
The expected result follows the window rules of the arithmetic: decadd
drops the pairs of the smaller operand beyond the 17-pair window (without
rounding), every result is rounded on its 17th pair alone (half up in
magnitude) and keeps 16 pairs, and exponents outside -64..63 report
-1200/-1201 with the exponent clamped.
"""
import decimal
import random
import sys
from decimal import Decimal, ROUND_DOWN, ROUND_HALF_UP

CTX = decimal.Context(prec=400, rounding=ROUND_DOWN, Emax=999999, Emin=-999999)
decimal.setcontext(CTX)


class Dec:
    def __init__(self, sign, exp, pairs):
        self.sign, self.exp, self.pairs = sign, exp, list(pairs)

    def value(self):
        v = Decimal(0)
        for i, p in enumerate(self.pairs):
            v += Decimal(p) * (Decimal(100) ** (self.exp - 1 - i))
        return v if self.sign == 1 else -v

    def text(self):
        return "%d:%d:%s" % (self.sign, self.exp, "".join("%02x" % p for p in self.pairs))


ZERO = Dec(1, -64, [])


def rand_dec(rng):
    n = rng.randint(1, 16)
    pairs = [rng.randint(0, 99) for _ in range(n)]
    pairs[0] = rng.randint(1, 99)
    pairs[-1] = rng.randint(1, 99)
    if rng.random() < 0.15:  # some round values
        pairs = [rng.choice([1, 10, 50, 99])] + [rng.choice([0, 99]) for _ in range(n - 1)]
        if pairs[-1] == 0:
            pairs[-1] = rng.randint(1, 99)
    if rng.random() < 0.2:
        exp = rng.randint(-64, 63)
    else:
        exp = rng.randint(-12, 12)
    return Dec(rng.randint(0, 1), exp, pairs)


def pairs_of(mag):
    """Significant pairs and exponent of a positive exact Decimal."""
    # Align on a pair boundary: mag = int_part * 100^k.
    t = mag.as_tuple()
    digits = "".join(map(str, t.digits)).lstrip("0")
    e = t.exponent
    if not digits:
        return [], -64
    if e % 2:
        digits += "0"
        e -= 1
    if len(digits) % 2:
        digits = "0" + digits
    pairs = [int(digits[i:i + 2]) for i in range(0, len(digits), 2)]
    exp = e // 2 + len(pairs)
    while pairs and pairs[-1] == 0:
        pairs.pop()
    return pairs, exp


def normalize(value):
    """The result of normalisation of an exact value: (rc, Dec)."""
    if value == 0:
        return 0, Dec(1, -64, [])
    sign = 1 if value > 0 else 0
    pairs, exp = pairs_of(abs(value))
    if len(pairs) > 16:
        keep = pairs[:16]
        if pairs[16] >= 50:
            i = 15
            while i >= 0:
                keep[i] += 1
                if keep[i] < 100:
                    break
                keep[i] = 0
                i -= 1
            if i < 0:
                keep = [1] + [0] * 15
                exp += 1
        pairs = keep
    rc = 0
    if exp < -64:
        exp, rc = -64, -1201
    elif exp >= 64:
        exp, rc = 63, -1200
    return rc, Dec(sign, exp, pairs)


def truncated(d, k):
    return Dec(d.sign, d.exp, d.pairs[:max(k, 0)]) if k > 0 else Dec(d.sign, -64, [])


def mag_key(d):
    return abs(d.value())


def oracle_add(a, b, sub):
    b = Dec(b.sign if not sub else (0 if b.sign == 1 else 1), b.exp, b.pairs)
    if mag_key(a) >= mag_key(b):
        L, S = a, b
    else:
        L, S = b, a
    lexp = L.exp if L.pairs else -64
    sexp = S.exp if S.pairs else -64
    shift = lexp - sexp
    w = min(17, max(len(S.pairs) + shift, len(L.pairs)))
    k = min(len(S.pairs), w - shift)
    S2 = truncated(S, k) if S.pairs else S
    sv = S2.value() if S2.pairs else Decimal(0)
    return normalize(L.value() + sv)


def oracle_mul(a, b):
    return normalize(a.value() * b.value())


def oracle_div(a, b):
    if not b.pairs:
        return -1202, ZERO
    if not a.pairs:
        return 0, ZERO
    E = a.exp - b.exp + 1
    q = abs(a.value()) / abs(b.value())
    unit = Decimal(100) ** (E - 18)
    qt = (q / unit).to_integral_value(rounding=ROUND_DOWN) * unit
    if (a.sign == b.sign):
        return normalize(qt)
    return normalize(-qt) if qt != 0 else normalize(Decimal(0))


def oracle_cmp(a, b):
    va, vb = a.value(), b.value()
    return (va > vb) - (va < vb)


def oracle_round(a, places, mode):
    q = Decimal(1).scaleb(-places)
    v = a.value().quantize(q, rounding=mode)
    rc, d = normalize(v)
    return 0, d


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rng = random.Random(seed)
    out = []
    for op in ("add", "sub", "mul", "div", "cmp"):
        for i in range(count):
            a, b = rand_dec(rng), rand_dec(rng)
            if op in ("add", "sub") and rng.random() < 0.2:
                b = Dec(rng.randint(0, 1), a.exp - rng.randint(0, 20), b.pairs)
                if b.exp < -64:
                    b.exp = -64
            if op in ("add", "sub") and rng.random() < 0.05:
                b = Dec(a.sign, a.exp, a.pairs)  # equal magnitudes
            if op == "div" and rng.random() < 0.01:
                b = ZERO
            if op == "cmp" and rng.random() < 0.2:
                b = Dec(a.sign, a.exp, a.pairs[:-1] + [rng.randint(1, 99)])
            if op == "add":
                rc, r = oracle_add(a, b, False)
            elif op == "sub":
                rc, r = oracle_add(a, b, True)
            elif op == "mul":
                rc, r = oracle_mul(a, b)
            elif op == "div":
                rc, r = oracle_div(a, b)
            else:
                out.append("cmp %s %s %d -" % (a.text(), b.text(), oracle_cmp(a, b)))
                continue
            out.append("%s %s %s %d %s" % (op, a.text(), b.text(), rc, r.text()))
    for op, mode in (("round", ROUND_HALF_UP), ("trunc", ROUND_DOWN)):
        for i in range(count):
            a = rand_dec(rng)
            a.exp = rng.randint(-12, 12)
            places = rng.randint(-8, 34)
            rc, r = oracle_round(a, places, mode)
            out.append("%s %s %d %d %s" % (op, a.text(), places, rc, r.text()))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
