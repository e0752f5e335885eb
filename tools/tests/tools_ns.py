"""The administration tools run as an administrator would, from a temporary
installation (the tool in bin/, the stand-in program beside it as cbxmm,
cbxclone, mediarpt and scanner), against the stand-in resource manager and
media database in a private network namespace. Every logged argument
vector is compared with Python's shlex.split of the documented command
text, each value through shlex.quote."""
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLSTUB = os.environ["TOOLSTUB"]
CBXRMD = os.environ["CBXRMD"]
CBXMMDBD = os.environ["CBXMMDBD"]
PROGRAMS = dict(p.split("=", 1) for p in os.environ["TOOL_PROGRAMS"].split(",") if p)
STANDINS = ("cbxmm", "cbxclone", "mediarpt", "scanner")
CREDENTIAL = "{0123abcd-4567-89ab-cdef-0123456789ab}"
q = shlex.quote


def documented(*pieces):
    """The command text of the pieces (each a format applied to the text so
    far, as the tools' documentation gives them) and its words."""
    text = ""
    for fmt, *values in pieces:
        values = tuple(q(str(v)) for v in values)
        text = fmt % ((text,) + values) if fmt.startswith("%s") else fmt % values
    return shlex.split(text)


class Peer:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("port="):
            raise RuntimeError("stand-in did not start: %r" % argv)

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class ToolCase(unittest.TestCase):
    fixture = os.path.join(HERE, "mmdb.fixture")
    resources = os.path.join(HERE, "server.res")
    rmd_knobs = ()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tools_ns.")
        self.inst = os.path.join(self.dir, "inst")
        self.bin = os.path.join(self.inst, "bin")
        os.makedirs(self.bin)
        os.makedirs(os.path.join(self.inst, "res"))
        fd = os.open(os.path.join(self.inst, "res", "toolcred"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (CREDENTIAL + "\n").encode())
        os.close(fd)
        for name in STANDINS:
            shutil.copy(TOOLSTUB, os.path.join(self.bin, name))
        for name, path in PROGRAMS.items():
            shutil.copy(path, os.path.join(self.bin, name))
        self.log = os.path.join(self.dir, "argv.log")
        self.rmdir = os.path.join(self.dir, "rmd")
        os.makedirs(self.rmdir)
        self.peers = [
            Peer([CBXRMD, "--dir", self.rmdir, "--register", "--resources", self.resources] + list(self.rmd_knobs)),
            Peer([CBXMMDBD, "--dir", self.dir, "--register", "--fixture", self.fixture]),
        ]

    def tearDown(self):
        for p in self.peers:
            p.stop()
        shutil.rmtree(self.dir)

    def run_tool(self, name, *args, env=None, stdin=None):
        e = dict(os.environ)
        e.update(TOOLSTUB_LOG=self.log, CBX_TOOL_DELAY_MS="1", NTSHIM_ROOT=os.path.join(self.dir, "shim"))
        e.update(env or {})
        r = subprocess.run([os.path.join(self.bin, name)] + list(args), env=e, capture_output=True, text=True,
                           input=stdin, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def calls(self):
        """The argument vectors the stand-in program logged, in order."""
        if not os.path.exists(self.log):
            return []
        pieces = open(self.log, "rb").read().split(b"\0")[:-1]
        out, i = [], 0
        while i < len(pieces):
            n = int(pieces[i])
            argv = [p.decode() for p in pieces[i + 1:i + 1 + n]]
            argv[0] = os.path.basename(argv[0])
            out.append(argv)
            i += 1 + n
        return out

    def updates(self):
        """The resource updates the stand-in resource manager received."""
        lines = open(os.path.join(self.rmdir, "events.log")).read().splitlines()
        return [l for l in lines if l.startswith("qev update")]


class Devicectl(ToolCase):
    def test_mount_unmount_pieces(self):
        rc, out, err = self.run_tool("devicectl", "-mount", "/dev/my tape", "-read_only")
        self.assertEqual(rc, 0, err)
        rc, out, err = self.run_tool("devicectl", "-unmount", "/dev/nst1", "-server", "localhost")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.calls(), [
            documented(("cbxmm ",), ("%s -m ",), ("%s -f %s ", "/dev/my tape"), ("%s -r ",)),
            documented(("cbxmm ",), ("%s -u ",), ("%s -s %s ", "localhost"), ("%s -f %s ", "/dev/nst1")),
        ])

    def test_label_safe_volume_names_the_current_label(self):
        rc, out, err = self.run_tool("devicectl", "-label", "/dev/nst0", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.calls(), [documented(
            ("cbxmm ",), ("%s -l ",), ("%s -s %s ", "localhost"), ("%s -f %s ", "/dev/nst0"), ("%s -my ",),
            ("%s -b %s ", "Default"), ("%s %s ", "OLD"))])

    def test_label_same_volume_in_another_case_relabels(self):
        rc, out, err = self.run_tool("devicectl", "-label", "/dev/nst0", "-volume", "old", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.calls()[0][-1], "-R")

    def test_unsafe_volumes_need_force(self):
        for dev, pool in (("/dev/nst2", None), ("/dev/nst3", "Keep Pool")):
            before = len(self.calls())
            rc, out, err = self.run_tool("devicectl", "-label", dev, "-server", "localhost")
            self.assertEqual(rc, 255, dev)
            self.assertIn("force option not specified", out + err)
            self.assertEqual(len(self.calls()), before)
            rc, out, err = self.run_tool("devicectl", "-label", dev, "-server", "localhost", "-force")
            self.assertEqual(rc, 0, out + err)
            want = [("cbxmm ",), ("%s -l ",), ("%s -s %s ", "localhost"), ("%s -f %s ", dev), ("%s -y ",)]
            if pool:
                want.append(("%s -b %s ", pool))
            want.append(("%s %s ", "MAN" if dev.endswith("2") else "KEEP"))
            self.assertEqual(self.calls()[-1], documented(*want))

    def test_device_without_volume(self):
        rc, out, err = self.run_tool("devicectl", "-label", "/dev/nst1", "-volume", "new vol", "-server", "localhost")
        self.assertEqual(rc, 255)
        self.assertIn("pool not specified", out + err)
        rc, out, err = self.run_tool("devicectl", "-label", "/dev/nst1", "-server", "localhost")
        self.assertIn("volume and pool not specified", out + err)
        rc, out, err = self.run_tool("devicectl", "-", "/dev/nst1", "-volume", "new vol", "-pool", "My \"Pool\"",
                                     "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.calls(), [documented(
            ("cbxmm ",), ("%s -l ",), ("%s -s %s ", "localhost"), ("%s -f %s ", "/dev/nst1"), ("%s -y ",),
            ("%s -b %s ", "My \"Pool\""), ("%s %s ", "new vol"))])

    def test_detect_and_exit_statuses(self):
        self.assertEqual(self.run_tool("devicectl", "-detect", "/dev/nst0", "-server", "localhost")[0], 0)
        self.assertEqual(self.run_tool("devicectl", "-detect", "/dev/nst1", "-server", "localhost",
                                       env={"TOOLSTUB_EXITS": "3"})[0], 3)
        self.assertEqual(self.run_tool("devicectl", "-detect", "/dev/nst1", "-server", "localhost",
                                       env={"TOOLSTUB_SIGNAL": "15"})[0], 255)
        self.assertEqual(self.run_tool("devicectl", "-detect", "/dev/none", "-server", "localhost")[0], 255)
        c = self.calls()
        self.assertEqual(c[0], documented(("cbxmm ",), ("%s -C ",), ("%s -s %s ", "localhost"),
                                          ("%s -f %s ", "/dev/nst0")))
        self.assertEqual(c[1][1], "-p")
        self.assertEqual(len(c), 3)

    def test_usage(self):
        for args in ((), ("-label", "d", "-mount", "e"), ("-mount", "d", "-force"), ("-label",), ("-bogus",)):
            rc, out, err = self.run_tool("devicectl", *args)
            self.assertEqual(rc, 255, args)
            self.assertTrue(err.startswith("Usage: "), err)
        self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    only = [n for n in sys.argv[1:] if not n.startswith("-")]
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for cls in [c for c in list(globals().values()) if isinstance(c, type) and issubclass(c, ToolCase)
                and c is not ToolCase]:
        if only and cls.__name__.lower() not in only:
            continue
        suite.addTests(loader.loadTestsFromTestCase(cls))
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)
