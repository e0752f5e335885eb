"""merge_ss_chains against a model written from its description, over random
save-set databases: chains of continued save sets (some broken, some with
cycles), list orders, sizes near the 32-bit limit and clones."""
import random
import subprocess
import sys

CONT, KB, INCOMPLETE = 0x800000, 0x400000, 0x10000
MAX = 0xFFFFFFFF


def kb(s):
    return s["size"] if s["flags"] & KB else (s["size"] + 1023) // 1024


def sat(a, b):
    return min(MAX, a + b)


def model(db, ids, clones):
    lst = [dict(db[i], ssid=i) for i in ids if i in db]
    lst.sort(key=lambda s: (s["time"], s["name"]))  # names are ASCII: strcoll order in "C"
    taken = [False] * len(lst)
    for i, head in enumerate(lst):
        if taken[i] or not (head["prev"] or head["flags"] & CONT):
            continue
        seen = {head["ssid"]}
        coll = [head["vols"]] if clones else []
        head["vols"] = []
        if not head["flags"] & KB:
            head["size"] = kb(head)
            head["flags"] |= KB
        if head["prev"] and head["files"]:
            head["files"] -= 1

        def add(part, first):
            head["size"] = sat(head["size"], kb(part))
            head["files"] = sat(head["files"], part["files"] if first else max(part["files"] - 1, 0))

        prev = head["prev"]
        while prev:
            if prev in seen:
                head["flags"] |= INCOMPLETE
                break
            seen.add(prev)
            if prev not in db:
                head["flags"] |= INCOMPLETE
                break
            p = dict(db[prev], ssid=prev)
            first = p["prev"] == 0
            add(p, first)
            if first:
                head["name"] = p["name"]
            prev = p["prev"]
            if clones:
                coll.insert(0, p["vols"])
        last = head
        while last is not None and last["flags"] & CONT:
            j = next((j for j in range(len(lst)) if j != i and not taken[j] and lst[j]["prev"] == last["ssid"]), None)
            if j is None:
                break
            taken[j] = True
            if lst[j]["ssid"] in seen:
                head["flags"] |= INCOMPLETE
                last = None
                break
            seen.add(lst[j]["ssid"])
            add(lst[j], False)
            if clones:
                coll.append(lst[j]["vols"])
            last = lst[j]
        while last is not None and last["flags"] & CONT:
            n = next((dict(r, ssid=k) for k, r in sorted(db.items()) if r["prev"] == last["ssid"]), None)
            if n is None:
                head["flags"] |= INCOMPLETE
                break
            if n["ssid"] in seen:
                head["flags"] |= INCOMPLETE
                break
            seen.add(n["ssid"])
            add(n, False)
            if clones:
                coll.append(n["vols"])
            last = n
        if clones:
            head["vols"] = [v for c in coll for v in c]
    out = []
    for i, s in enumerate(lst):
        if not taken[i]:
            out.append("%d %d %d %d %s" % (s["ssid"], s["size"], s["files"], s["flags"], s["name"]) +
                       "".join(" %d" % v for v in s["vols"]))
    return out


def main(oracle):
    rng = random.Random(53)
    p = subprocess.Popen([oracle], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    failures = 0
    for case in range(3000):
        db = {}
        n = rng.randint(1, 9)
        for k in range(1, n + 1):
            big = rng.random() < 0.2
            db[k] = {"prev": rng.choice([0, 0, rng.randint(0, n + 2)]) if rng.random() < 0.6 else max(0, k - 1),
                     "time": rng.randint(0, 5), "size": rng.randint(MAX - 5000, MAX) if big else rng.randint(0, 5000),
                     "files": rng.randint(0, 6), "flags": rng.choice([0, CONT, CONT, KB, CONT | KB]),
                     "name": rng.choice(["a", "b", "c"]), "vols": [rng.randint(1, 9)]}
        ids = rng.sample(range(1, n + 3), rng.randint(1, n + 2))
        clones = rng.randint(0, 1)
        for k, r in db.items():
            p.stdin.write("%d %d %d %d %d %d %s %s\n" % (k, r["prev"], r["time"], r["size"], r["files"], r["flags"],
                                                       r["name"], " ".join(map(str, r["vols"]))))
        p.stdin.write("ids %d %s\n" % (clones, " ".join(map(str, ids))))
        p.stdin.flush()
        got = []
        while True:
            line = p.stdout.readline()
            if not line or line.strip() == "end":
                break
            got.append(line.rstrip("\n"))
        if not clones:
            got = [" ".join(g.split()[:5]) for g in got]
        want = model({k: dict(v) for k, v in db.items()}, ids, clones)
        if not clones:
            want = [" ".join(w.split()[:5]) for w in want]
        if got != want:
            failures += 1
            if failures < 5:
                print("case %d db=%r ids=%r clones=%d\n got  %r\n want %r" % (case, db, ids, clones, got, want))
    p.stdin.close()
    p.wait(timeout=30)
    print("%d failures in 3000 cases" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
