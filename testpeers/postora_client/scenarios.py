#!/usr/bin/env python3
"""Runs postora in the foreground under a private shim root and checks it
against the independent client: replies byte for byte and the events in the
store, read back with this file's own reader of the store's line format."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postora_client import Client  # noqa: E402

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def unquote(s):
    out, i = bytearray(), 0
    esc = {"n": 10, "r": 13, "t": 9, '"': 34, "\\": 92}
    while i < len(s):
        c = s[i]
        if c == "\\":
            n = s[i + 1]
            if n == "x":
                out.append(int(s[i + 2:i + 4], 16))
                i += 4
                continue
            out.append(esc[n])
            i += 2
            continue
        out += c.encode()
        i += 1
    return out.decode()


TOKEN = re.compile(r' (\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def read_events(root):
    events = []
    path = os.path.join(root, "eventlog", "Application.log")
    if not os.path.exists(path):
        return events
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            head, _, rest = line.partition(" ")
            stamp, _, rest = rest.partition(" ")
            ev = {"record": int(head[1:]), "strings": [], "data": b""}
            for key, val in TOKEN.findall(" " + rest):
                if val.startswith('"'):
                    val = unquote(val[1:-1])
                if key == "str":
                    ev["strings"].append(val)
                elif key == "data":
                    ev["data"] = bytes.fromhex(val)
                else:
                    ev[key] = val
            events.append(ev)
    return [e for e in events if e.get("source") == "Vantor"]


def main():
    postora = sys.argv[1]
    root = tempfile.mkdtemp(prefix="postora-client.")
    env = dict(os.environ, NTSHIM_ROOT=root, NTSHIM_SYSLOG="0", POSTORA_LIST_HOLD_MS="200",
               POSTORA_FIRST_MESSAGE_MS="300")
    sock = os.path.join(root, "run", "pipes", "vantorpostora")
    proc = subprocess.Popen([postora, "-f"], env=env, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60  # ends a hung start only
        while time.monotonic() < deadline and not os.path.exists(sock) and proc.poll() is None:
            time.sleep(0.01)
        check(os.path.exists(sock), "the pipe appears")
        uid = str(os.geteuid())

        # A connection that sends nothing is closed after the first-message time.
        silent = Client(sock)
        check(silent.reply(10.0) == b"", "a silent connection is closed")

        # Nothing registered yet: the 18 bytes, then the hold ends the connection.
        lst = Client(sock)
        check(lst.ask("DLTX_REQ_SERVERS") == b"NO_SERVERS_RUNNING", "no servers running")
        check(lst.reply() == b"", "list connection ends after the hold")

        srv1 = Client(sock)
        check(srv1.ask("srv1") == b"SUC", "registration gives SUC")
        empty = Client(sock)
        check(empty.ask(b"\0") == b"FAL:0", "empty registration gives FAL:0")
        srv2 = Client(sock)
        check(srv2.ask("srv2") == b"SUC", "second registration")

        check(srv1.ask("S|W|disk\r\nfull") == b"SUC", "log record")
        check(srv1.ask("A|u|d|0:granted") == b"SUC", "audit success")
        check(srv1.ask("A|u|d|5:refused:no grant|raw") == b"SUC", "audit failure with data")
        check(srv1.ask("A|u|d") == b"FAL:0", "audit without field 3")
        check(srv1.ask("A|u|d|7") == b"FAL:0", "audit without text")
        check(srv1.ask("X|W|x") == b"UNK", "other kind")
        check(srv1.ask("S|I|" + "z" * 5000) == b"FAL:0", "oversized message")
        check(empty.ask("S|E|nameless") == b"SUC", "log record of an unnamed client")

        # The names come in table order. The first list requester's slot
        # ends some time after its connection does, so srv1 and srv2 may sit
        # either way round in the table; each name is followed by one NUL.
        lst = Client(sock)
        names = lst.ask("DLTX_REQ_SERVERS")
        check(names in (b"srv1\0srv2\0", b"srv2\0srv1\0"), "list of names, got %r" % names)
        check(lst.reply() == b"", "list connection ends")

        ev = read_events(root)
        check(len(ev) == 4, "four events written, got %d" % len(ev))
        if len(ev) == 4:
            check(ev[0]["type"] == "warning" and ev[0]["id"] == "0x40020003"
                  and ev[0]["strings"] == ["srv1 : disk  full"], "warning event text")
            check(ev[1]["type"] == "audit_success" and ev[1]["id"] == "0x40020001"
                  and ev[1]["strings"] == ["granted", "d", "u", "<None>"] and ev[1]["data"] == b"",
                  "audit success event")
            check(ev[2]["type"] == "audit_failure" and ev[2]["id"] == "0x40020002"
                  and ev[2]["strings"] == ["refused", "d", "u", "no grant"] and ev[2]["data"] == b"raw",
                  "audit failure event")
            check(ev[3]["type"] == "error" and ev[3]["strings"] == [" : nameless"], "unnamed client's event")
            check(all(e["uid"] == uid and e["category"] == "0" for e in ev), "uid and category of events")

        # 256 slots: the client after them waits until one leaves.
        srv1.close()
        srv2.close()
        empty.close()
        time.sleep(0.05)
        many = []
        for i in range(256):
            c = Client(sock)
            ok = c.ask("c%d" % i) == b"SUC"
            if not ok:
                check(False, "client %d registers" % i)
                break
            many.append(c)
        late = Client(sock)
        late.send("late")
        check(late.reply(0.2) is None, "the 257th client waits")
        many[100].close()
        check(late.reply() == b"SUC", "the 257th client is served when one leaves")

        # Stop with clients connected: every connection ends, no replies.
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(timeout=20)
        check(rc == 0, "postora exits 0 after the stop, got %s" % rc)
        check(late.reply() == b"", "a connected client sees the end")
        check(many[0].reply() == b"", "another connected client sees the end")
        check(not os.path.exists(sock), "the pipe is removed")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        subprocess.run(["rm", "-rf", root])
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
