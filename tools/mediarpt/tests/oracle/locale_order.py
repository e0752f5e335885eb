#!/usr/bin/env python3
"""mediarpt's volume order ("m", strcoll) against sort(1) in the same locale.

The report tool takes the user's locale only when its installation names a
language (the first line of <installation>/ncx/NC_LANG); otherwise it runs
in the C locale whatever LC_ALL says. The tool is copied into a temporary
installation (bin/mediarpt) and run three ways against the stand-in media
database: without NC_LANG under LC_ALL=en_US.UTF-8 (C order), and with
NC_LANG under C.UTF-8 and under an en_US.UTF-8 locale made with localedef
into a temporary LOCPATH.

    locale_order.py STANDIN MEDIARPT

Runs inside a private network namespace with its own port mapper (exit 77
otherwise, or when localedef cannot make the locale)."""
import os
import shutil
import subprocess
import sys
import tempfile

if not os.environ.get("CN_NETNS"):
    sys.exit(77)
standin, mediarpt = sys.argv[1], sys.argv[2]

# Names whose order differs between the C locale and en_US.UTF-8: case,
# punctuation, digits and a non-ASCII letter.
NAMES = ["b", "B", "a-c", "ab", "_x", "Ab", "\u00e9clair", "zeta", "Zulu", "10", "9", "VOL%1"]


def fixture_field(name):
    return "".join(c if c.isascii() and c.isalnum() or c in "-_" else
                   "".join("%%%02X" % b for b in c.encode()) for c in name)


def sort(names, env):
    p = subprocess.run(["sort"], input="".join(n + "\n" for n in names), capture_output=True, text=True, env=env,
                       check=True)
    return p.stdout.splitlines()


tmp = tempfile.mkdtemp(prefix="mediarpt_locale.")
failures = 0
peer = None
try:
    loc = os.path.join(tmp, "locales")
    os.mkdir(loc)
    made = subprocess.run(["localedef", "-i", "en_US", "-f", "UTF-8", os.path.join(loc, "en_US.UTF-8")],
                          capture_output=True, text=True)
    if made.returncode not in (0, 1) or not os.path.isdir(os.path.join(loc, "en_US.UTF-8")):
        print("localedef could not make en_US.UTF-8: %s" % made.stderr.strip())
        sys.exit(77)
    inst = os.path.join(tmp, "inst")
    os.makedirs(os.path.join(inst, "bin"))
    os.makedirs(os.path.join(inst, "ncx"))
    tool = os.path.join(inst, "bin", "mediarpt")
    shutil.copy(mediarpt, tool)
    fix = os.path.join(tmp, "fixture")
    with open(fix, "w") as f:
        for i, n in enumerate(NAMES):
            f.write("vol %d %s family=tape type=LTO\n" % (501 + i, fixture_field(n)))
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    peer = subprocess.Popen([standin, "--dir", tmp, "--register", "--fixture", fix], stdout=subprocess.PIPE,
                            text=True)
    if not peer.stdout.readline().startswith("port="):
        print("stand-in did not start")
        sys.exit(1)
    base = dict(os.environ, TZ="UTC", NTSHIM_ROOT=root, LOCPATH=loc)
    base.pop("LANG", None)
    lang = os.path.join(inst, "ncx", "NC_LANG")
    c_order = sort(NAMES, dict(base, LC_ALL="C"))
    en_order = sort(NAMES, dict(base, LC_ALL="en_US.UTF-8"))
    if c_order == en_order:
        print("FAIL the names do not tell the locales apart: %s" % c_order)
        failures += 1
    cases = [  # what NC_LANG says (None: no file), LC_ALL, the order expected
        (None, "en_US.UTF-8", c_order),
        ("C.UTF-8", "C.UTF-8", sort(NAMES, dict(base, LC_ALL="C.UTF-8"))),
        ("en_US.UTF-8", "en_US.UTF-8", en_order),
        ("en_US.UTF-8", "en_US.UTF-8", en_order),  # reversed below
    ]
    for i, (nc_lang, lc_all, want) in enumerate(cases):
        if nc_lang is None:
            if os.path.exists(lang):
                os.unlink(lang)
        else:
            with open(lang, "w") as f:
                f.write(nc_lang + "\n")
        args = ["-a", "-r", "volume"]
        if i == 3:
            args += ["-o", "mR"]
            want = list(reversed(want))
        p = subprocess.run([tool] + args, capture_output=True, text=True, env=dict(base, LC_ALL=lc_all), timeout=60)
        got = p.stdout.splitlines()
        name = "NC_LANG=%s LC_ALL=%s %s" % (nc_lang, lc_all, " ".join(args[3:]))
        if p.returncode != 0 or got != want:
            failures += 1
            print("FAIL %s rc=%d\n got=%s\nwant=%s %s" % (name, p.returncode, got, want, p.stderr.strip()))
        else:
            print("ok   %s: %s" % (name, " ".join(got)))
finally:
    if peer:
        peer.terminate()
        peer.wait(timeout=10)
    shutil.rmtree(tmp)
print("%d cases, %d failures" % (4, failures))
sys.exit(1 if failures else 0)
