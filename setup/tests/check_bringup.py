#!/usr/bin/env python3
"""Reads what a silent create brought up, on its own: the service record of
the service manager's store, the stand-in server's records (its arguments
and the space request it got on its pipe) and the result file.

usage: check_bringup.py <installation> <shim root> <server> <record file> <expected request line>
"""
import configparser
import os
import sys

inst, root, server, record, want_line = sys.argv[1:6]
errors = []


def expect(what, got, want):
    if got != want:
        errors.append(f"{what}: {got!r}, expected {want!r}")


# --- the service record: key=value lines
fields = {}
deps = []
with open(os.path.join(root, "services", server.lower(), "config"), encoding="latin-1") as f:
    for line in f:
        k, _, v = line.rstrip("\n").partition("=")
        if k == "dependency":
            deps.append(v)
        else:
            fields[k] = v
program = inst + "/bin/vtscpah"
if " " in program:
    program = '"' + program + '"'
expect("program", fields.get("binary_path"), program + " " + server)
expect("account", fields.get("account"), "WS1\\daltrix")
expect("start type (AutoStart off)", fields.get("start_type"), "3")
expect("service type", fields.get("service_type"), "16")
expect("dependencies", deps, ["LanmanServer"])
display = fields.get("display_name", "")
expect("display name", display, ("Database Server Setup - " + server)[:55])
if len(display) > 55:
    errors.append("display name longer than 55")

# --- the stand-in's records: fields ended by NUL, records by a line feed
records = []
data = open(record, "rb").read()
for rec in data.split(b"\x00\n"):
    if rec:
        records.append(rec.split(b"\x00"))
expect("program arguments", records[0] if records else None, [b"main", server.encode()])
expect("service arguments", records[1] if len(records) > 1 else None, [b"service", server.encode(), b"-iy"])
requests = [r for r in records if r[0] == b"request"]
expect("requests", len(requests), 1)
if requests:
    expect("request", requests[0][1], b"\x01" + want_line.encode("latin-1"))
for r in records:
    for f in r:
        if b"pw-e2e" in f:
            errors.append("the password reached the server's records")

# --- the result file
cp = configparser.ConfigParser()
cp.read(os.path.join(inst, "bin", "result.-0-"))
expect("result", cp.get("instmgr", "result", fallback=None), "0")

if errors:
    print("\n".join(errors))
    sys.exit(1)
print("ok")
