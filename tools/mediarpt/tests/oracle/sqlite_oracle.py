#!/usr/bin/env python3
"""mediarpt against SQLite: the same fixture is served by the stand-in media
database and loaded into SQLite, each query is written by hand as SQL, and
the save sets selected, the report rows and their order must agree.

    sqlite_oracle.py STANDIN MEDIARPT

Runs inside a private network namespace with its own port mapper (exit 77
otherwise)."""
import os
import random
import re
import shlex
import sqlite3
import subprocess
import sys
import tempfile
import time

if not os.environ.get("CN_NETNS"):
    sys.exit(77)
standin, mediarpt = sys.argv[1], sys.argv[2]

NOW = int(time.time())
BASE = NOW - 40 * 86400
VOLS = [  # volid, name, family, type, location, pool, capacity, written, flags
    (501, "VOLA", "tape", "LTO", "rack", "Default", 1000000, 5000, 0x0),
    (502, "VOLB", "tape", "LTO", "shelf", "Default", 1000000, 600000, 0x1),
    (503, "volc", "disk", "file", "rack", "Clones", 800, 400, 0x20),
    (504, "VOLD", "disk", "file", "vault", "Clones", 2000000, 1, 0x2),
]
CLIENTS = ["alpha", "Alpha", "beta", "Gamma"]
NAMES = ["/home", "/Home", "/var", "/data", "index:alpha", "bootstrap"]
LEVELS = [0, 0, 1, 5, 9, 10, 10, -2]
ANNOT = [None, "weekly tape", "monthly 12", "Weekly", None, None]


def build():
    rnd = random.Random(52)
    sss, frags, clones = [], [], []
    media = {v[0]: 1 for v in VOLS}
    for i in range(40):
        ssid = 1000 + i
        t = BASE + i * 86400 + 3600
        flags = [0x104, 0x104, 0x304, 0x10104, 0x104][i % 5]
        size = rnd.choice([0, 3, 700, 6000, 2048000, 2048001, 5000000])
        nfiles = rnd.randint(0, 30)
        exp = t + rnd.choice([86400 * 30, 86400 * 90])
        ann = ANNOT[i % 6]
        sss.append((ssid, t, CLIENTS[i % 4], NAMES[i % 6], LEVELS[i % 8], flags, size, nfiles, exp, ann))
        for c in range(1 + (i % 7 == 0)):
            cid = t + c
            cflags = 0x20000 if (i % 9 == 0 and c == 0) else 0
            clones.append((ssid, cid, cflags))
            nf = 1 + (i % 3 == 0)
            for k in range(nf):
                vid = VOLS[(i + c + k) % 4][0]
                frags.append((ssid, cid, k, k * 1000, vid, media[vid], k))
                media[vid] += 1
    return sss, clones, frags


SSS, CLONES, FRAGS = build()


def fixture(path):
    with open(path, "w") as f:
        for v in VOLS:
            f.write("vol %d %s family=%s type=%s location=%s pool=%s capacity=%d written=%d flags=%d exp=1900000000\n"
                    % v)
        for s in SSS:
            ssid, t, client, name, level, flags, size, nfiles, exp, ann = s
            f.write("ss %d %d %s %s level=%d flags=%d size=%d nfiles=%d exp=%d%s\n" % (
                ssid, t, client, name, level, flags, size, nfiles, exp,
                "" if ann is None else " annotation=" + ann.replace(" ", "%20")))
            for (cs, cid, cflags) in CLONES:
                if cs != ssid:
                    continue
                f.write("clone %d %d %d\n" % (ssid, cid, cflags))
                for (fs, fc, k, off, vid, mf, mr) in FRAGS:
                    if fs == ssid and fc == cid:
                        f.write("frag %d %d %d %d %d\n" % (ssid, off, vid, mf, mr))


def database():
    db = sqlite3.connect(":memory:")
    db.create_function("REGEXP", 2, lambda p, v: v is not None and re.search(p, v) is not None)
    db.executescript("""
        CREATE TABLE vol(volid, name, family, type, location, pool, capacity, written, flags);
        CREATE TABLE ss(ssid, savetime, client, name, level, flags, size, nfiles, exp);
        CREATE TABLE attr(ssid, name, value);
        CREATE TABLE clone(ssid, cloneid, flags);
        CREATE TABLE frag(ssid, cloneid, idx, offset, volid, mediafile, mediarec);""")
    db.executemany("INSERT INTO vol VALUES (?,?,?,?,?,?,?,?,?)", VOLS)
    db.executemany("INSERT INTO ss VALUES (?,?,?,?,?,?,?,?,?)", [s[:9] for s in SSS])
    db.executemany("INSERT INTO attr VALUES (?, 'annotation', ?)", [(s[0], s[9]) for s in SSS if s[9]])
    db.executemany("INSERT INTO clone VALUES (?,?,?)", CLONES)
    db.executemany("INSERT INTO frag VALUES (?,?,?,?,?,?,?)", FRAGS)
    return db


T1 = BASE + 10 * 86400
T2 = BASE + 20 * 86400 + 3600
ON_VOL = "EXISTS (SELECT 1 FROM frag f JOIN vol v ON v.volid = f.volid WHERE f.ssid = s.ssid AND (%s))"
PCT = ("(CASE WHEN v.flags & 1 THEN 101 WHEN v.capacity < 1000 THEN "
       "(CASE WHEN v.written < v.capacity THEN v.written * 100 / v.capacity ELSE 100 END) "
       "ELSE min(v.written / (v.capacity / 100), 100) END)")

# Query, and the save sets it selects as a condition on ss s.
SETS = [
    ("client=alpha", "s.client = 'alpha' COLLATE NOCASE"),
    ("client=alpha, client=beta", "(s.client = 'alpha' COLLATE NOCASE OR s.client = 'beta' COLLATE NOCASE)"),
    ("name=/home", "s.name = '/home' COLLATE NOCASE"),
    ("name=/home, name=/var", "s.name IN ('/home', '/var')"),
    ("level=full", "s.level = 0"),
    ("level<incr", "s.level BETWEEN -3 AND 9"),
    ("level>full", "s.level >= 1"),
    ("level>=5, level<=9", "s.level BETWEEN 5 AND 9"),
    ("level=manual", "s.level = -2"),
    ("savetime>%d" % T1, "s.savetime >= %d" % (T1 + 1)),
    ("savetime<%d" % T1, "s.savetime <= %d" % (T1 - 1)),
    ("savetime>=%d, savetime<%d" % (T1, T2), "s.savetime BETWEEN %d AND %d" % (T1, T2 - 1)),
    ("incomplete", "(s.flags & 65536) = 65536"),
    ("!incomplete, !recoverable", "(s.flags & 66048) = 0"),
    ("recoverable, !incomplete", "(s.flags & 66048) = 512"),
    ("totalsize>2M", "s.size >= 2048001"),
    ("totalsize<10K", "s.size <= 10239"),
    ("totalsize>=2000K, totalsize<=2000K", "s.size = 2048000"),
    ("nfiles>=10", "s.nfiles >= 10"),
    ("nfiles<5, nfiles>0", "s.nfiles BETWEEN 1 AND 4"),
    ("ssid=1007", "s.ssid = 1007"),
    ("ssexp>%d" % (T2 + 86400 * 60), "s.exp >= %d" % (T2 + 86400 * 60 + 1)),
    ("annotation=weekly", "EXISTS (SELECT 1 FROM attr a WHERE a.ssid = s.ssid AND a.value REGEXP 'weekly')"),
    ("annotation=^[mW].*[0-9a-z]$",
     "EXISTS (SELECT 1 FROM attr a WHERE a.ssid = s.ssid AND a.value REGEXP '^[mW].*[0-9a-z]$')"),
    ("copies>1", "(SELECT count(*) FROM clone c WHERE c.ssid = s.ssid) >= 2"),
    ("volume=VOLA", ON_VOL % "v.name = 'VOLA'"),
    ("volume=vola", ON_VOL % "v.name = 'vola'"),
    ("volume=VOLA, volume=volc", ON_VOL % "v.name IN ('VOLA', 'volc')"),
    ("family=disk", ON_VOL % "v.family = 'disk'"),
    ("location=rack", ON_VOL % "v.location = 'rack'"),
    ("pool=Clones, level=incr", "s.level = 10 AND " + ON_VOL % "v.pool = 'Clones'"),
    ("full", ON_VOL % "(v.flags & 1) = 1"),
    ("readonly, client=gamma", "s.client = 'gamma' COLLATE NOCASE AND " + ON_VOL % "(v.flags & 32) = 32"),
    ("written>500000", ON_VOL % "v.written >= 500001"),
    ("%used>=50", ON_VOL % (PCT + " >= 50")),
    ("%used<1", ON_VOL % (PCT + " <= 0")),
    ("capacity<1000000, !incomplete", "(s.flags & 65536) = 0 AND " + ON_VOL % "v.capacity <= 999999"),
    ("client=alpha, level=full", "s.client = 'alpha' COLLATE NOCASE AND s.level = 0"),
    ("name=/home, client=beta", "s.name = '/home' COLLATE NOCASE AND s.client = 'beta' COLLATE NOCASE"),
    ("mediafile>5", "EXISTS (SELECT 1 FROM frag f WHERE f.ssid = s.ssid AND f.mediafile >= 6)"),
    ("volid=502", "EXISTS (SELECT 1 FROM frag f WHERE f.ssid = s.ssid AND f.volid = 502)"),
    ("suspect", "EXISTS (SELECT 1 FROM clone c WHERE c.ssid = s.ssid AND (c.flags & 131072) = 131072)"),
    ("client=alpha, savetime>%d" % T1, "s.client = 'alpha' COLLATE NOCASE AND s.savetime >= %d" % (T1 + 1)),
]

KEYS = {"m": ["v.name COLLATE NOCASE"], "o": ["f.mediafile", "f.mediarec"], "c": ["s.client COLLATE NOCASE"],
        "n": ["s.name COLLATE NOCASE"], "t": ["s.savetime"], "l": ["s.level"], "e": ["s.exp"]}
# Query, the rows it selects (frag f, ss s, vol v), order: the fragment rows
# (ssid, volume, media file) in order. Without a query the default one
# (!incomplete, !recoverable) applies.
DEFAULT = "(s.flags & 66048) = 0"
ORDERS = [("", DEFAULT, "mocntl"), ("", DEFAULT, "mocntlR"),
          ("client=alpha", "s.client = 'alpha' COLLATE NOCASE", "tmo"),
          ("client=alpha", "s.client = 'alpha' COLLATE NOCASE", "tmoR"),
          ("level=full", "s.level = 0", "cntmo"), ("volume=VOLB", "v.name = 'VOLB'", "lmo"),
          ("", DEFAULT, "emo"), ("name=/var, name=/data", "s.name IN ('/var', '/data')", "nmoR"),
          ("client=beta, client=Gamma", "s.client IN ('beta', 'Gamma')", "cmoR"),
          ("family=disk", "v.family = 'disk'", "mo")]


def order_sql(order):
    desc = " DESC" if "R" in order else ""
    keys = []
    # Reports by volume first list the volumes in collating order (C locale).
    if order.startswith("m"):
        keys.append("v.name" + desc)
    for ch in order:
        keys += [k + desc for k in KEYS.get(ch, [])]
    return ", ".join(keys)


def run(args):
    env = dict(os.environ, TZ="UTC", LC_ALL="C", NTSHIM_ROOT=root)
    p = subprocess.run([mediarpt] + args, capture_output=True, text=True, env=env, timeout=60)
    return p.returncode, p.stdout, p.stderr


tmp = tempfile.mkdtemp(prefix="mediarpt_oracle.")
root = os.path.join(tmp, "root")
os.mkdir(root)
fix = os.path.join(tmp, "fixture")
fixture(fix)
peer = subprocess.Popen([standin, "--dir", tmp, "--register", "--fixture", fix], stdout=subprocess.PIPE, text=True)
failures = 0
try:
    first = peer.stdout.readline()
    if not first.startswith("port="):
        print("stand-in did not start")
        sys.exit(1)
    db = database()
    for query, cond in SETS:
        want = sorted(r[0] for r in db.execute("SELECT s.ssid FROM ss s WHERE " + cond))
        rc, out, err = run(["-a", "-r", "ssid", "-q", query])
        got = sorted({int(l) for l in out.split()})
        ok = got == want and rc == (0 if want else 1)
        if not ok:
            failures += 1
            print("FAIL set %-40s rc=%d got=%s want=%s %s" % (query, rc, got, want, err.strip()))
        else:
            print("ok   set %-40s %d save sets" % (query, len(want)))
    for query, where, order in ORDERS:
        sql = ("SELECT s.ssid, v.name, f.mediafile FROM frag f JOIN ss s ON s.ssid = f.ssid "
               "JOIN vol v ON v.volid = f.volid WHERE %s ORDER BY %s" % (where, order_sql(order)))
        want = [list(map(str, r)) for r in db.execute(sql)]
        args = ["-a", "-r", "ssid, volume, mediafile", "-o", order] + (["-q", query] if query else [])
        rc, out, err = run(args)
        got = [l.split() for l in out.splitlines() if l.strip()]
        if got and got[0] == ["ssid", "volume", "file"]:
            got = got[1:]
        if got != want:
            failures += 1
            print("FAIL order %s %s rc=%d\n got=%s\nwant=%s %s" % (order, query, rc, got, want, err.strip()))
        else:
            print("ok   order %-8s %-24s %d rows" % (order, query, len(want)))
    # A pure volume report lists the volumes in collating order: the same as
    # sort(1) in the C.UTF-8 locale.
    rc, out, err = run(["-a", "-r", "volume, written, capacity"])
    got = [l.split()[0] for l in out.splitlines()[1:] if l.strip()]
    srt = subprocess.run(["sort"], input="".join(v[1] + "\n" for v in VOLS), capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C.UTF-8"))
    want = srt.stdout.split()
    if got != want:
        failures += 1
        print("FAIL volume order got=%s want=%s %s" % (got, want, err.strip()))
    else:
        print("ok   volume order %s" % " ".join(got))
finally:
    peer.terminate()
    peer.wait(timeout=10)
print("%d cases, %d failures" % (len(SETS) + len(ORDERS) + 1, failures))
sys.exit(1 if failures else 0)
