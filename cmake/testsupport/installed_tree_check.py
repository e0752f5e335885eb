#!/usr/bin/env python3
"""What a user gets from an installed tree, checked there (one check a run):

  dlopen    every shared library in lib/ and lib/ntstack/ loads with dlopen
            in a fresh process (no initial-exec thread-local data);
  headers   every function and data an installed header declares is exported
            by the library the header belongs to, and the public libraries
            export no C++ names;
  pkgconfig the .pc files name our libraries and libtirpc as private
            requirements: `pkg-config --libs` gives the library alone;
  manpages  every installed program has a man page.

  installed_tree_check.py CHECK BUILD_DIR C_COMPILER MANIFEST
MANIFEST lists "library-file header" pairs: the headers each public library
installs, with its file name. Exit 77 when a needed tool is missing."""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def install(build, prefix):
    r = run(["cmake", "--install", build, "--prefix", prefix])
    if r.returncode != 0:
        sys.exit("FAIL: install\n" + r.stdout + r.stderr)


def shared_objects(prefix):
    libs = []
    for sub in ("lib", os.path.join("lib", "ntstack")):
        d = os.path.join(prefix, sub)
        if not os.path.isdir(d):
            continue
        for n in sorted(os.listdir(d)):
            p = os.path.join(d, n)
            # The file itself, once: not its version links.
            if re.search(r"\.so(\.\d+)*$", n) and os.path.isfile(p) and not os.path.islink(p):
                libs.append(p)
    return libs


LOADER = r"""
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) { fprintf(stderr, "%s\n", dlerror()); return 1; }
  return 0;
}
"""


def check_dlopen(prefix, cc, tmp):
    src = os.path.join(tmp, "load.c")
    exe = os.path.join(tmp, "load")
    with open(src, "w") as f:
        f.write(LOADER)
    r = run([cc, "-o", exe, src, "-ldl"])
    if r.returncode != 0:
        sys.exit("FAIL: the loader does not build\n" + r.stderr)
    libs = shared_objects(prefix)
    names = {os.path.basename(p).split(".so")[0] for p in libs}
    for want in ("libhostbase", "libcallnet", "libqev", "libcbx", "libxfer", "libbackapi",
                 "libkesp", "dlsqlrt"):
        if want not in names:
            sys.exit(f"FAIL: {want} is not installed (have: {sorted(names)})")
    bad = 0
    for p in libs:
        # A fresh process for each: nothing loaded before it.
        r = run([exe, p], env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        if r.returncode != 0:
            print(f"{p}: dlopen fails: {r.stderr.strip()}")
            bad += 1
    print(f"dlopen: {len(libs)} libraries, {bad} failures")
    return bad == 0


def exported(lib):
    r = run(["nm", "-D", "--defined-only", lib])
    if r.returncode != 0:
        sys.exit(f"FAIL: nm -D {lib}\n{r.stderr}")
    names = set()
    for line in r.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            names.add(fields[2].split("@")[0])
    return names


# "/* file:line:NC */ extern int32_t name (args);" from gcc -aux-info.
AUX = re.compile(r"^/\* (.+?):(\d+):(..) \*/ (.*)$")
NAME = re.compile(r"(\w+) \((?!\*)")


def declared(header, cflags, cc, tmp):
    """Functions the installed header itself declares: (name, line) pairs,
    without static ones and without definitions (inline functions)."""
    src = os.path.join(tmp, "one.c")
    aux = os.path.join(tmp, "one.aux")
    with open(src, "w") as f:
        f.write(f'#include "{header}"\n')
    if os.path.exists(aux):
        os.unlink(aux)
    r = run([cc, "-std=gnu11", "-fsyntax-only", "-aux-info", aux] + cflags + [src])
    if r.returncode != 0:
        sys.exit(f"FAIL: {header} does not compile\n{r.stderr}")
    out = []
    real = os.path.realpath(header)
    with open(aux) as f:
        for line in f:
            m = AUX.match(line.strip())
            if not m or os.path.realpath(m.group(1)) != real:
                continue
            kind, decl = m.group(3), m.group(4)
            if kind[1] != "C" or decl.startswith("static"):
                continue
            n = NAME.search(decl)
            if n:
                out.append((n.group(1), int(m.group(2))))
    return out


DATA = re.compile(r"^\s*(?:\w+_API\s+)?extern\s+(?!\"C)[^;(){}]*?(\w+)\s*(?:\[[^\]]*\]\s*)*;", re.M)


def declared_data(header):
    """Data the header declares with extern: (name, line) pairs."""
    with open(header) as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    return [(m.group(1), text.count("\n", 0, m.start()) + 1) for m in DATA.finditer(text)]


def check_headers(prefix, cc, manifest, tmp):
    inc = os.path.join(prefix, "include")
    cflags = ["-I" + inc]
    r = run(["pkg-config", "--cflags", "libtirpc"])
    if r.returncode == 0:
        cflags += r.stdout.split()
    owner = {}
    with open(manifest) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                owner[parts[1]] = parts[0]
    installed = []
    for root, _, files in os.walk(inc):
        for n in files:
            if n.endswith(".h"):
                installed.append(os.path.relpath(os.path.join(root, n), inc))
    bad = 0
    libdir = os.path.join(prefix, "lib")
    cache = {}
    for h in sorted(installed):
        lib = owner.get(h)
        if lib is None:
            print(f"{h}: installed, but no public library owns it")
            bad += 1
            continue
        if lib not in cache:
            cache[lib] = exported(os.path.join(libdir, lib))
        names = cache[lib]
        for name, line in declared(os.path.join(inc, h), cflags, cc, tmp):
            if name not in names:
                print(f"{h}:{line}: declares {name}, which {lib} does not export")
                bad += 1
        for name, line in declared_data(os.path.join(inc, h)):
            if name not in names:
                print(f"{h}:{line}: declares the data {name}, which {lib} does not export")
                bad += 1
    for lib in sorted(set(owner.values())):
        if lib not in cache:
            cache[lib] = exported(os.path.join(libdir, lib))
        cxx = sorted(n for n in cache[lib] if n.startswith("_Z"))
        for n in cxx:
            print(f"{lib}: exports the C++ name {n}")
        bad += len(cxx)
    print(f"headers: {len(installed)} headers of {len(set(owner.values()))} libraries, {bad} faults")
    return bad == 0


def check_pkgconfig(prefix):
    pcdir = os.path.join(prefix, "lib", "pkgconfig")
    env = dict(os.environ, PKG_CONFIG_PATH=pcdir)
    bad = 0
    pcs = sorted(n[:-3] for n in os.listdir(pcdir) if n.endswith(".pc"))
    for name in pcs:
        with open(os.path.join(pcdir, name + ".pc")) as f:
            text = f.read()
        for line in text.splitlines():
            if line.startswith("Requires:") and line[len("Requires:"):].strip():
                print(f"{name}.pc: {line} (our libraries are private requirements)")
                bad += 1
        libs = run(["pkg-config", "--libs", name], env=env)
        if libs.returncode != 0:
            print(f"{name}: pkg-config --libs fails: {libs.stderr.strip()}")
            bad += 1
            continue
        words = libs.stdout.split()
        own = [w for w in words if w.startswith("-l") or w.endswith(".so")]
        if len(own) != 1:
            print(f"{name}: pkg-config --libs gives {words}, not the library alone")
            bad += 1
        # The private requirements still give their flags to static links.
        stat = run(["pkg-config", "--static", "--libs", name], env=env)
        if stat.returncode != 0:
            print(f"{name}: pkg-config --static --libs fails: {stat.stderr.strip()}")
            bad += 1
    print(f"pkgconfig: {len(pcs)} files, {bad} faults")
    return bad == 0


def check_manpages(prefix):
    bindir = os.path.join(prefix, "bin")
    mandir = os.path.join(prefix, "share", "man")
    pages = set()
    for root, _, files in os.walk(mandir):
        for n in files:
            pages.add(re.sub(r"\.\d\w*(\.gz)?$", "", n))
    bad = 0
    progs = sorted(os.listdir(bindir)) if os.path.isdir(bindir) else []
    for p in progs:
        if p not in pages:
            print(f"bin/{p}: no man page")
            bad += 1
    man = shutil.which("man")
    if man:
        for root, _, files in os.walk(mandir):
            for n in files:
                r = run([man, "--warnings", "-l", "-Tutf8", os.path.join(root, n)])
                if r.returncode != 0 or r.stderr.strip():
                    print(f"{n}: man reports: {r.stderr.strip()}")
                    bad += 1
    print(f"manpages: {len(progs)} programs, {len(pages)} pages, {bad} faults")
    return bad == 0


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    check, build, cc, manifest = argv[1:]
    need = {"dlopen": [], "headers": ["nm", "pkg-config"], "pkgconfig": ["pkg-config"],
            "manpages": []}
    if check not in need:
        sys.exit(f"unknown check {check}")
    for t in need[check]:
        if not shutil.which(t):
            print(f"skipped: {t} is not installed")
            return 77
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "dist")
        install(build, prefix)
        if check == "dlopen":
            ok = check_dlopen(prefix, cc, tmp)
        elif check == "headers":
            ok = check_headers(prefix, cc, manifest, tmp)
        elif check == "pkgconfig":
            ok = check_pkgconfig(prefix)
        else:
            ok = check_manpages(prefix)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
