#!/usr/bin/env python3
"""Media-database records of versions 5 and 4 built with struct from the
row tables; prints the hex of the case named by argv[1]."""
import struct
import sys


def w(*vals):
    return b"".join(struct.pack(">i" if v < 0 else ">I", v) for v in vals)


def s(text, limit=64):
    b = text.encode()
    assert len(b) <= limit
    return struct.pack(">I", len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def name64(text):
    return text.encode().ljust(64, b"\0")


def voldb():
    return (w(501) + name64("VOL501") + name64("tape") + name64("LTO") +
            w(0x8000, 3, 4000501, 1501, 7, 3, 0, 0, 1900000000, 1600000501, 0xE, 5, 5, 511) +
            b"\1\2\3\4\5\6\7\x08\x09\x0a\x0b\x0c")


def ssvdb():
    return w(1001, 0, 3999, 501, 1, 0) + b"\0" * 12


def ssidb():
    return (name64("alpha") + name64("/home") + w(1700000000, 1702592000, 6000, 12, 1001, 0x10000304, 0) +
            struct.pack(">II", 1700000000, 0x20000) + b"\0" * 4)


def vollocdb():
    loc = "rack 1"
    return w(0, 501) + b"".join(struct.pack(">i", ord(c)) for c in loc) + w(*([0] * (64 - len(loc))))


CASES = {
    "voldb": voldb,
    "ssvdb": ssvdb,
    "ssidb": ssidb,
    "vollocdb": vollocdb,
    # status 2, optional chain present, two rows with more-flags
    "ssi_result": lambda: w(2, 1) + ssidb() + w(1) + ssidb() + w(0),
    "vol_result0": lambda: w(0),
    "ssv_result_empty": lambda: w(2, 0),
    "ssr_empty": lambda: w(2, 0, 9),
    "ss_rslt_err": lambda: w(0, 5) + s("bad", 1024),
    "fetch_ssi_args": lambda: s("alpha") + s("") + w(0, -1),
    "fetch_vol_args": lambda: w(-1) + s("tape") + s("") + s("VOL501"),
    "fetchss_range_args": lambda: s("alpha") + s("") + w(0) + w(1, 1, 2, 1) + w(0) + w(0) + w(0, 0),
    "fetchvol_location_args": lambda: s("shelf") + w(0, 0, 0) + w(1),
    "select_vol_args": lambda: w(1) + s("a") + s("b") + w(3, 4) + s("Default") + w(6, 7, 8, 9) + w(0) + w(10, 11) + w(1),
    "fetchss_time_args": lambda: s("alpha") + w(2, 1700000000, 1700003600) + w(1),
    "fetchss_name_args": lambda: w(1) + s("alpha") + s("/home") + w(0) + w(1700000000, 5, 1),
    "asm_data_args": lambda: w(3) + s("x" * 70, 1 << 20),
    "delete_ss_args": lambda: w(1001, 0x7000 + 1001),
    "fetchvol_pool_args": lambda: s("Default") + w(1, 2, 0),
}

sys.stdout.write(CASES[sys.argv[1]]().hex())
