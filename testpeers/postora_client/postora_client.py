#!/usr/bin/env python3
"""A client of the message server's pipe, written from the protocol alone.

The pipe \\\\.\\pipe\\VantorPostora is the SEQPACKET socket
$NTSHIM_ROOT/run/pipes/vantorpostora. One message per record, one reply per
message (see messageserver/README.md).

Command line:
  postora_client.py [--socket PATH] NAME RECORD...   register, send records
  postora_client.py [--socket PATH] --list           the registered names
"""
import os
import select
import socket
import sys


def default_socket():
    root = os.environ.get("NTSHIM_ROOT") or "/var/lib/ntshim"
    return os.path.join(root, "run", "pipes", "vantorpostora")


class Client:
    def __init__(self, path=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(path or default_socket())

    def send(self, msg):
        if isinstance(msg, str):
            msg = msg.encode()
        self.sock.send(msg)

    def reply(self, timeout=30.0):
        """One reply; None when none came in time; b'' when the server closed."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return None
        return self.sock.recv(65536)

    def ask(self, msg, timeout=30.0):
        self.send(msg)
        return self.reply(timeout)

    def close(self):
        self.sock.close()


def main(argv):
    path = None
    if len(argv) > 2 and argv[1] == "--socket":
        path = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) == 2 and argv[1] == "--list":
        c = Client(path)
        r = c.ask("DLTX_REQ_SERVERS")
        if r == b"NO_SERVERS_RUNNING":
            print("(no servers running)")
        else:
            for n in (r or b"").split(b"\0")[:-1]:
                print(n.decode(errors="replace"))
        return 0
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    c = Client(path)
    print(argv[1], "->", c.ask(argv[1]))
    for rec in argv[2:]:
        print(rec, "->", c.ask(rec))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
