#!/usr/bin/env python3
"""Fails when one of our shared libraries exports a name that a system
library also defines: loading ours would silently replace the system's
function in every process."""
import subprocess
import sys

SYSTEM = ["libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libtirpc.so.3"]


def locate(soname):
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.strip().split(" => ")
        if len(parts) == 2 and parts[0].split()[0] == soname and "x86-64" in parts[0]:
            return parts[1]
    for line in out.splitlines():
        parts = line.strip().split(" => ")
        if len(parts) == 2 and parts[0].split()[0] == soname:
            return parts[1]
    return None


def defined(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path],
                         capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] not in ("A",):
            names.add(fields[2].split("@")[0])
    return names


def main(libs):
    system = {}
    for so in SYSTEM:
        path = locate(so)
        if path is None:
            print(f"warning: {so} not found, not checked")
            continue
        for n in defined(path):
            system.setdefault(n, so)
    bad = 0
    for lib in libs:
        for n in sorted(defined(lib)):
            if n in system:
                print(f"{lib}: exports {n}, also defined by {system[n]}")
                bad += 1
    print(f"checked {len(libs)} libraries against {len(system)} system names: {bad} clashes")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
