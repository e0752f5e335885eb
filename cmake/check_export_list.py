#!/usr/bin/env python3
"""Checks that a shared library exports exactly the names of its exports
list: every listed name is defined (a version script passes over a name
that no object defines) and nothing else goes out. Prints the missing and
the extra names.

  check_export_list.py LIBRARY EXPORTS-FILE
"""
import subprocess
import sys


def main():
    lib, listing = sys.argv[1], sys.argv[2]
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    exported = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2].split("@")[0]
        if kind == "A":  # the version node
            continue
        exported.add(name)
    listed = set()
    with open(listing) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                if ":" in line or "*" in line:
                    print("pattern in the exports list: %s" % line)
                    return 1
                listed.add(line)
    missing, extra = sorted(listed - exported), sorted(exported - listed)
    for n in missing:
        print("listed, not exported: %s" % n)
    for n in extra:
        print("exported, not listed: %s" % n)
    print("%d names exported, %d listed" % (len(exported), len(listed)))
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
