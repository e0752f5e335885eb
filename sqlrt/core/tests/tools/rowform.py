#!/usr/bin/env python3
"""Column forms of values in a row, from the stand-in server's own encoder
(struct and decimal): argv[1] is a JSON list of [declared type, value]
(null as None); prints one hex line per value."""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "..", "testpeers", "sqlserver_peer"))
import sqlserver_peer as P  # noqa: E402
import peer_stmt as S  # noqa: E402

S.P = P
for decl, value in json.loads(sys.argv[1]):
    print(S.column_value(decl, value).hex())
