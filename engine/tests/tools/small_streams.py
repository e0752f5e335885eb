#!/usr/bin/env python3
"""Save streams for the small built-in modules, built with the save-stream
encoder of the client's tests: writes the bytes of one named stream to a file.
usage: small_streams.py ORACLE_DIR NAME OUT [ARGS...]"""
import sys

sys.path.insert(0, sys.argv[1])
import savestream as ss  # noqa: E402


def raw(length, size):
    """One chunk-form raw record for D:\\out\\dev.img with "-L<length>"."""
    mods = (["rawasm", "-L" + length],) if length else (["rawasm"],)
    data = ss.pattern(size)
    return ss.record("D:\\out\\dev.img", 0x20, size, mods=mods) + ss.chunks(data) + ss.u32(0)


def main():
    name, out, args = sys.argv[2], sys.argv[3], sys.argv[4:]
    if name == "raw":
        data = raw(args[0], int(args[1]))
    else:
        raise SystemExit("unknown stream " + name)
    with open(out, "wb") as f:
        f.write(data)


main()
