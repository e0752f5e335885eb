#!/usr/bin/env python3
"""Pool selection model: reads a JSON list of cases {"pools": [...],
"wishes": {...}} on standard input and prints the chosen pool's name for
each, one a line. A pool is {"name": text or null, "groups": [...],
"clients": [...], "save sets": [...], "levels": [...]}."""
import json
import re
import sys

SEL = ["groups", "clients", "save sets", "levels"]
ORDER = [15, 7, 11, 3, 13, 5, 9, 1, 14, 6, 10, 2, 12, 4, 8, 0]


def mask(p):
    return sum(1 << i for i, a in enumerate(SEL) if p.get(a))


def patmatch(patterns, values):
    if not patterns or not values:
        return True
    if patterns[0] == "*":
        return True
    return any(re.search(p.lower(), v.lower()) for p in patterns for v in values)


def admits(p, wishes, attr):
    have = p.get(attr) or []
    if not have:
        return True
    if attr == "save sets" and any(h.lower() == "all" for h in have):
        return True
    return patmatch(have, wishes[attr])


def choose(pools, wishes):
    ordered = [p for m in ORDER for p in pools if mask(p) == m]
    rest = ordered
    for i, attr in enumerate(SEL):
        stage = [p for p in rest if p.get(attr)]
        rest = [p for p in rest if not p.get(attr)]
        if i == 0 and not wishes.get("groups"):
            continue
        for a in SEL[i:]:
            if wishes.get(a):
                stage = [p for p in stage if admits(p, wishes, a)]
        if stage:
            return stage[0]
    for p in rest:
        if mask(p) == 0:
            return p
    return None


def name_of(p):
    if p is None or not p.get("name"):
        return "Default"
    return p["name"][:63]


for case in json.load(sys.stdin):
    print(name_of(choose(case["pools"], case["wishes"])))
