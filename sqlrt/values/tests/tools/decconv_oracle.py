#!/usr/bin/env python3
"""Cases for the decimal text conversions, from Python's decimal.

Lines:
  asc TEXTHEX RC S:E:PAIRS          deccvasc of the text
  ecvt TEXT N DIGITS DECPT NEG      dececvt of the value of TEXT
  fcvt TEXT N DIGITS DECPT NEG      decfcvt
  asc2 TEXT PLACES FIELD            dectoasc into a wide field (FIELD
                                    with '_' for blanks)
The decimal separator is '.', the thousands separator ','.
"""
import decimal
import random
import sys
from decimal import Decimal, ROUND_DOWN, ROUND_HALF_UP

decimal.setcontext(decimal.Context(prec=500, Emax=999999, Emin=-999999))


def rand_text(rng):
    sign = rng.choice(["", "", "-", "+"])
    ip = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 40)))
    fp = ""
    if rng.random() < 0.7 or not ip:
        fp = "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1 if not ip else 0, 40)))
    if rng.random() < 0.2:
        ip = "0" * rng.randint(1, 5) + ip
    if rng.random() < 0.2 and fp:
        fp = "." + "0" * rng.randint(1, 30) + fp[1:]
    ex = ""
    if rng.random() < 0.3:
        ex = rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 140))
    t = sign + ip + fp + ex
    if rng.random() < 0.2:
        t = " " * rng.randint(1, 3) + t + " " * rng.randint(0, 3)
    return t


def model(text):
    """deccvasc: 32 digits kept without rounding, pairs aligned on the point."""
    v = Decimal(text.strip())
    if v == 0:
        # Zeros after the point lower the decimal exponent; the text's
        # exponent is added and the sum is checked all the same.
        body = text.strip().lstrip("+-")
        mant, _, ex = body.lower().partition("e")
        frac = mant.partition(".")[2]
        dexp = -len(frac) + (int(ex) if ex else 0)
        if dexp < -129 or dexp > 125:
            return -1213, (1, -64, [])
        return 0, (1, -64, [])
    sign = 0 if v < 0 else 1
    t = abs(v).as_tuple()
    digits = "".join(map(str, t.digits)).lstrip("0")
    dexp = len(digits) + t.exponent  # digits before the point
    # The text's own exponent is what the check sees.
    if dexp < -129 or dexp > 125:
        return -1213, (1, -64, [])
    digits = digits[:32]
    if dexp % 2:
        digits = "0" + digits
    digits = digits[:32]
    if len(digits) % 2:
        digits += "0"
    pairs = [int(digits[i:i + 2]) for i in range(0, len(digits), 2)]
    while pairs and pairs[-1] == 0:
        pairs.pop()
    exp = -((-dexp) // 2)  # ceiling
    return 0, (sign, exp, pairs)


def dec_text(d):
    s, e, p = d
    return "%d:%d:%s" % (s, e, "".join("%02x" % x for x in p))


def value_of(d):
    s, e, p = d
    v = Decimal(0)
    for i, x in enumerate(p):
        v += Decimal(x) * Decimal(100) ** (e - 1 - i)
    return -v if s == 0 else v


def digits_of(v, n, mode):
    """(digits, decpt) of the ecvt (mode 0) or fcvt (mode 1) forms."""
    a = abs(v)
    if a == 0:
        return "0" * n, 0
    decpt = a.adjusted() + 1
    if mode == 1:
        n += decpt
        if n < 0:
            return "0", 0
    q = a.scaleb(-decpt)  # 0.1 <= q < 1
    r = q.quantize(Decimal(1).scaleb(-n), rounding=ROUND_HALF_UP)
    if r >= 1:
        decpt += 1
        if mode == 1:
            n += 1
        r = r.scaleb(-1)
    s = format(r.scaleb(n), "f").split(".")[0]
    s = s.rjust(n, "0") if n > 0 else ""
    return s[:n], decpt


def own_places(d):
    s, e, p = d
    if not p:
        return 1
    pl = 2 * (len(p) - e) - (1 if p[-1] % 10 == 0 else 0)
    return max(pl, 1)


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rng = random.Random(seed)
    out = []
    vals = []
    for _ in range(count):
        t = rand_text(rng)
        rc, d = model(t)
        out.append("asc %s %d %s" % (t.encode().hex(), rc, dec_text(d)))
        if rc == 0:
            vals.append(d)
    for mode, name in ((0, "ecvt"), (1, "fcvt")):
        for i in range(count):
            d = rng.choice(vals)
            n = rng.randint(1, 36) if mode == 0 else rng.randint(0, 24)
            digits, decpt = digits_of(value_of(d), n, mode)
            neg = 1 if d[0] == 0 else 0
            out.append("%s %s %d %s %d %d" % (name, dec_text(d), n, digits or "-", decpt, neg))
    for i in range(count):
        d = rng.choice(vals)
        v = value_of(d)
        if v != 0 and abs(v) < 1:
            continue
        places = rng.choice([-1, 0, 1, 2, 3, 5, 8])
        pl = own_places(d) if places < 0 else places
        q = v.quantize(Decimal(1).scaleb(-pl), rounding=ROUND_HALF_UP)
        f = format(q, "f")
        if q == 0:
            f = f.lstrip("-")
        width = len(f) + rng.randint(0, 4)
        if width > 200:
            continue
        out.append("asc2 %s %d %d %s" % (dec_text(d), places, width, f.ljust(width).replace(" ", "_")))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
