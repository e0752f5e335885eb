#!/usr/bin/env python3
"""Reads what a silent create wrote, on its own: the server configuration
file, the services file, the command file (through the shell) and the
registry hive of the shim root, and checks every field.

usage: check_instance.py <installation> <shim root> <services file> <server>
"""
import os
import socket
import subprocess
import sys
import urllib.parse

inst, root, services, server = sys.argv[1:5]
errors = []


def expect(what, got, want):
    if got != want:
        errors.append(f"{what}: {got!r}, expected {want!r}")


# --- configuration file: parameter -> value, and the lines kept as they were
config = open(os.path.join(inst, "etc", "vtconfig." + server), encoding="latin-1").read()
lines = config.split("\n")
params = {}
for line in lines:
    words = line.split()
    if words and not words[0].startswith("#"):
        params[words[0]] = words[1] if len(words) > 1 else ""
drive_dir = "C:\\DTRXDATA\\" + server + "\\"
expect("ROOTPATH", params.get("ROOTPATH"), drive_dir + "rootdbs_dat.000")
expect("MIRRORPATH", params.get("MIRRORPATH"), "")
expect("MIRROR", params.get("MIRROR"), "0")
expect("DBSERVERNAME", params.get("DBSERVERNAME"), server)
expect("ROOTSIZE", params.get("ROOTSIZE"), str(30 * 1024))
expect("SERVERNUM", params.get("SERVERNUM"), "3")
expect("BAR_BSALIB_PATH", params.get("BAR_BSALIB_PATH"), "libbackapi.so")
expect("last line", lines[-2], "BAR_BSALIB_PATH\tlibbackapi.so")
expect("a parameter of no interest", params.get("LOCKS"), "2000")
if "# Kept comment\n" not in config:
    errors.append("the comment line was not kept")
msg_line = [l for l in lines if l.startswith("MSGPATH")]
expect("MSGPATH line", msg_line, ["MSGPATH\t\t" + inst + "/" + server + ".log"])
con_line = [l for l in lines if l.startswith("CONSOLE")]
expect("CONSOLE line", con_line, ["CONSOLE\t\t" + inst + "/con" + server + ".log"])

# --- services file: the old last line ended, the new line as the format gives it
text = open(services, encoding="latin-1").read()
expect("services tail", text[-60:].split("\n")[-3:],
       ["sqlexec\t1500/tcp", f"{server}_tcp\t1601/tcp\t\t#{server}", ""])
found = [l for l in text.split("\n") if l.split() and l.split()[0] == server + "_tcp"]
expect("service lines", len(found), 1)

# --- command file: the shell reads every variable back unchanged
cmd = os.path.join(inst, server + ".cmd")
run = subprocess.run(["sh", "-c", '. "$1" && env', "sh", cmd], capture_output=True, text=True)
if run.returncode != 0:
    errors.append("the shell cannot read the command file: " + run.stderr + open(cmd, encoding="latin-1").read())
out = run.stdout
env = dict(l.split("=", 1) for l in out.splitlines() if "=" in l)
expect("DALTRIXDIR", env.get("DALTRIXDIR"), inst)
expect("DALTRIXSERVER", env.get("DALTRIXSERVER"), server)
expect("VTCONFIG", env.get("VTCONFIG"), "vtconfig." + server)
expect("DALTRIXSQLHOSTS", env.get("DALTRIXSQLHOSTS"), "\\\\WS1")
expect("DBTEMP", env.get("DBTEMP"), inst + "/tmp")
expect("PATH head", env.get("PATH", "").split(":")[0], inst + "/bin")
expect("command file mode", oct(os.stat(cmd).st_mode & 0o777) != "0o777", True)

# --- registry: the connection entry and the environment key
types = {}


def hive():
    keys, key = {}, None
    for line in open(os.path.join(root, "registry", "local", "HKLM.reg"), encoding="latin-1"):
        line = line.rstrip("\n")
        if line.startswith("K "):
            key = urllib.parse.unquote(line[2:], encoding="latin-1").lower()
            keys[key] = {}
        elif line.startswith("V ") and key is not None:
            _, rest = line.split(" ", 1)
            typ, name, data = rest.split(" :", 2)[0], *rest.split(" :", 2)[1:]
            value = urllib.parse.unquote(data, encoding="latin-1")
            name = urllib.parse.unquote(name, encoding="latin-1")
            keys[key][name] = value.rstrip("\0")
            types[(key, name)] = typ
    return keys

keys = hive()
entry = keys.get(f"\\software\\daltrix\\sqlhosts\\{server}".lower())
if entry is None:
    errors.append("no SQLHOSTS entry")
else:
    expect("SERVICE", entry.get("SERVICE"), server + "_tcp")
    expect("PROTOCOL", entry.get("PROTOCOL"), "vnsoctcp")
    expect("OPTIONS", entry.get("OPTIONS"), "x=" + server)
    # Every value of the entry is a text (REG_SZ, type 1), as the resolution reads it.
    entry_key = f"\\software\\daltrix\\sqlhosts\\{server}".lower()
    expect("value types", sorted((n, types[(entry_key, n)]) for n in entry),
           [("HOST", "1"), ("OPTIONS", "1"), ("PROTOCOL", "1"), ("SERVICE", "1")])
    # A sockets entry names the TCP host name of this machine (its first
    # label when the name is longer than the 18 characters an entry holds).
    host = socket.gethostname()
    expect("HOST", entry.get("HOST"), host if len(host) <= 18 else host.split(".")[0])
envkey = keys.get(f"\\software\\daltrix\\vantor\\{server}\\environment".lower(), {})
expect("Environment DALTRIXDIR", envkey.get("DALTRIXDIR"), inst)
expect("Environment DBDATE", envkey.get("DBDATE"), "MDY4/")
expect("Environment VTCONFIG", envkey.get("VTCONFIG"), "vtconfig." + server)
version = keys.get(f"\\software\\daltrix\\vantor\\{server}".lower(), {})
expect("Version", version.get("Version"), "7.30.TC1")

if errors:
    print("\n".join(errors))
    sys.exit(1)
print("ok")
