#!/usr/bin/env python3
"""MATCHES and LIKE cases judged by SQLite's GLOB and LIKE ... ESCAPE.

Usage: match_oracle.py SEED COUNT ascii|utf8
Each output line: kind pattern-hex text-hex expected (1/0)
  kind M: MATCHES with escape \\; judged by GLOB, each escaped character
          written as a one-member class ([*], [?], [[], []], [\\]).
  kind L: LIKE with escape \\; judged by LIKE (case_sensitive_like on).
The corpus has no blanks in texts and outside classes (the trailing-blank
rule of the runtime is not SQLite's; a negated class lists the blank so
that it cannot match past the end of the text), no reversed range, no
unclosed class, no class starting with ']' and no escape at
the end of a pattern; those cases are tested from a table.
"""
import random
import sqlite3
import sys

seed, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(seed)
db = sqlite3.connect(":memory:")
db.execute("PRAGMA case_sensitive_like = ON")

alpha = list("abcxyz-^%_*?") if mode == "ascii" else list("abcxyzé€ü日-^")
text_alpha = list("abcxyz-%_*?[]\\^") if mode == "ascii" else list("abcxyzé€ü日-")


def gen_text():
    return "".join(rng.choice(text_alpha) for _ in range(rng.randint(0, 8)))


def gen_matches():
    """(runtime pattern, GLOB pattern)."""
    ours, glob = [], []
    for _ in range(rng.randint(0, 6)):
        r = rng.random()
        if r < 0.2:
            ours.append("*"); glob.append("*")
        elif r < 0.35:
            ours.append("?"); glob.append("?")
        elif r < 0.5:
            neg = rng.random() < 0.3
            members = []
            for _ in range(rng.randint(1, 3)):
                a = rng.choice("abcxyz") if mode == "ascii" else rng.choice("abcxyzé€ü")
                if rng.random() < 0.4:
                    # Ranges in the UTF-8 run keep to bounds where the
                    # locale's collation and code points agree.
                    if mode != "ascii":
                        a = rng.choice("abc")
                    b = rng.choice("abcxyz" if mode == "ascii" else "abc")
                    # Low to high: SQLite also takes a reversed range's low
                    # end as a member of its own.
                    a, b = min(a, b), max(a, b)
                    members.append(a + "-" + b)
                else:
                    members.append(a)
            if neg:
                # A negated class lists the blank, so that it does not
                # match the endless blanks past the end of the text.
                members.append(" ")
            body = ("^" if neg else "") + "".join(members)
            ours.append("[" + body + "]"); glob.append("[" + body + "]")
        elif r < 0.6:
            c = rng.choice("*?[]\\")
            ours.append("\\" + c); glob.append("[" + c + "]")
        else:
            c = rng.choice("abcxyz-^" if mode == "ascii" else "abcxyzé€ü日-^")
            ours.append(c); glob.append(c)
    return "".join(ours), "".join(glob)


def gen_like():
    parts = []
    for _ in range(rng.randint(0, 6)):
        r = rng.random()
        if r < 0.2:
            parts.append("%")
        elif r < 0.35:
            parts.append("_")
        elif r < 0.5:
            # Escapes of anything: a malformed one is a literal here too.
            parts.append("\\" + rng.choice("%_\\ab[*"))
        else:
            parts.append(rng.choice(alpha + ["[", "]", "*", "?"]))
    p = "".join(parts)
    return p


def hexs(s):
    return s.encode("utf-8").hex() or "-"


out = []
for _ in range(count):
    t = gen_text()
    p, g = gen_matches()
    # Texts that match often: some derived from the pattern.
    if rng.random() < 0.3:
        t = "".join(ch for ch in p if ch not in "*?[]^\\ ")
    (m,) = db.execute("SELECT ? GLOB ?", (t, g)).fetchone()
    out.append("M %s %s %d" % (hexs(p), hexs(t), m))
    lp = gen_like()
    if rng.random() < 0.3:
        t = lp.replace("%", "").replace("_", "a").replace("\\", "")
    (l,) = db.execute("SELECT ? LIKE ? ESCAPE '\\'", (t, lp)).fetchone()
    out.append("L %s %s %d" % (hexs(lp), hexs(t), l))
print("\n".join(out))
