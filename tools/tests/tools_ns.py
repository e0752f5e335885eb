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
import signal
import socket
import subprocess
import sys
import tempfile
import time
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
            Peer([CBXRMD, "--dir", self.rmdir, "--register", "--resources", self.resource_file()] +
                 list(self.rmd_knobs)),
            Peer([CBXMMDBD, "--dir", self.dir, "--register", "--fixture", self.fixture]),
        ]

    def resource_file(self):
        return self.resources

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
        return self.events("qev update")

    def events(self, prefix):
        lines = open(os.path.join(self.rmdir, "events.log")).read().splitlines()
        return [l for l in lines if l.startswith(prefix)]

    def store(self):
        """The stand-in resource manager's resources as it wrote them after
        its last change: one dict (name -> values) per resource, in order."""
        return parse_resources(open(os.path.join(self.rmdir, "store.res")).read())


def parse_resources(text):
    """Resources in the text form "name: v1, v2;" a line, blank lines between."""
    out, cur = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            cur = None
            continue
        if cur is None:
            cur = {}
            out.append(cur)
        name, _, values = line.rstrip(";").partition(":")
        cur[name.strip()] = [v.strip() for v in values.split(",") if v.strip()]
    return out


def of_type(resources, type_, name=None):
    return [r for r in resources if r.get("type") == [type_] and (name is None or r.get("name") == [name])]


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

    def test_label_from_the_database_beginning_with_a_dash_is_refused(self):
        rc, out, err = self.run_tool("devicectl", "-label", "/dev/nst4", "-server", "localhost", "-force")
        self.assertEqual(rc, 255)
        self.assertIn("-evil begins with '-'", out + err)
        self.assertEqual(self.calls(), [])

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

    def test_long_server_name(self):
        rc, out, err = self.run_tool("devicectl", "-detect", "/dev/nst0", "-server", "s" * 68)
        self.assertEqual(rc, 255)
        self.assertIn("longer than 67 characters", out + err)
        self.assertEqual(self.calls(), [])

    def test_usage(self):
        for args in ((), ("-label", "d", "-mount", "e"), ("-mount", "d", "-force"), ("-label",), ("-bogus",)):
            rc, out, err = self.run_tool("devicectl", *args)
            self.assertEqual(rc, 255, args)
            self.assertTrue(err.startswith("Usage: "), err)
        self.assertEqual(self.calls(), [])


def update_attrs(line):
    """The attributes of a logged update: name -> list of values."""
    out = {}
    for piece in line[len("qev update "):].split(";"):
        piece = piece.strip()
        if not piece:
            continue
        name, _, values = piece.partition("=")
        out[name] = values.split(",") if values else []
    return out


class Removectl(ToolCase):
    def test_volume_safe_unsafe_and_unknown(self):
        rc, out, err = self.run_tool("removectl", "-volume", "OLD", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.calls(), [documented(("cbxmm -d ",), ("%s -s %s ", "localhost"), ("%s -y ",),
                                                   ("%s %s ", "OLD"))])
        for name in ("KEEP", "MAN", "NOPE"):
            rc, out, err = self.run_tool("removectl", "-volume", name, "-server", "localhost")
            self.assertEqual(rc, 255, name)
            self.assertIn("force option not specified", out + err)
        self.assertEqual(len(self.calls()), 1)
        rc, out, err = self.run_tool("removectl", "-volume", "KEEP", "-force", "-server", "localhost",
                                     env={"TOOLSTUB_EXITS": "4"})
        self.assertEqual(rc, 4)
        self.assertEqual(self.calls()[-1][-1], "KEEP")

    def test_chain_of_recyclable_save_sets_is_safe(self):
        rc, out, err = self.run_tool("removectl", "-volume", "CHAIN", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)

    def test_admin_matched_without_case_is_removed(self):
        rc, out, err = self.run_tool("removectl", "-admin", "ROOT@LOCALHOST", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        ups = self.updates()
        self.assertEqual(len(ups), 1)
        self.assertEqual(update_attrs(ups[0])["administrator"], ["Admin@alpha"])
        rc, out, err = self.run_tool("removectl", "-admin", "nobody@x", "-server", "localhost")
        self.assertEqual(rc, 255)
        self.assertIn("Name not in administrator list", out + err)

    def test_device(self):
        rc, out, err = self.run_tool("removectl", "-device", "/dev/none", "-server", "localhost")
        self.assertEqual(rc, 255)
        self.assertIn("device not found", out + err)
        before = self.store()
        self.assertEqual(len(of_type(before, "CBX device", "/dev/nst1")), 1)
        rc, out, err = self.run_tool("removectl", "-device", "/dev/nst1", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        # Only that device left the store.
        self.assertEqual(self.store(), [r for r in before if r not in of_type(before, "CBX device", "/dev/nst1")])
        dels = self.events("qev delete ")
        self.assertEqual(len(dels), 1)
        self.assertEqual(update_attrs("qev update " + dels[0][len("qev delete "):]),
                         {"type": ["CBX device"], "name": ["/dev/nst1"], "media type": ["LTO"]})
        rc, out, err = self.run_tool("removectl", "-device", "/dev/nst1", "-server", "localhost")
        self.assertEqual(rc, 255)
        self.assertIn("device not found", out + err)

    def test_usage(self):
        for args in (("-force", "-device", "d"), ("-admin", "a", "-force"), ("-volume", "v", "-device", "d"), ()):
            rc, out, err = self.run_tool("removectl", *args)
            self.assertEqual(rc, 255, args)
            self.assertTrue(err.startswith("Usage: "), args)


class Configctl(ToolCase):
    def test_streams_then_retention(self):
        rc, out, err = self.run_tool("configctl", "-streams", "8", "-retention", "7", "-se", "localhost")
        self.assertEqual(rc, 0, out + err)
        ups = [update_attrs(u) for u in self.updates()]
        self.assertEqual(len(ups), 2)
        self.assertEqual(ups[0]["parallelism"], ["8"])
        self.assertEqual(ups[1]["retention policy"], ["7 Days"])
        self.assertEqual(ups[1]["browse policy"], ["7 Days"])

    def test_new_policy_is_created_first(self):
        before = self.store()
        rc, out, err = self.run_tool("configctl", "-retention", "30", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        after = self.store()
        # Made from the first policy found (Year), with the fetched attributes.
        self.assertEqual(of_type(after, "CBX policy", "30 Days"),
                         [{"name": ["30 Days"], "period": ["Days"], "number of periods": ["30"],
                           "type": ["CBX policy"]}])
        # The client's update names it (type and name go back with it).
        clients = of_type(after, "CBX client", "localhost")
        self.assertEqual(len(clients), 1, after)
        self.assertEqual((clients[0]["retention policy"], clients[0]["browse policy"]), (["30 Days"], ["30 Days"]))
        self.assertEqual(of_type(after, "CBX policy", "Year"), of_type(before, "CBX policy", "Year"))
        log = open(os.path.join(self.rmdir, "events.log")).read()
        self.assertLess(log.index("qev create"), log.index("qev update"))
        # A second run finds it and only updates the client.
        rc, out, err = self.run_tool("configctl", "-ret", "30", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(len(self.events("qev create ")), 1)
        self.assertEqual(len(self.updates()), 2)
        self.assertEqual(len(of_type(self.store(), "CBX policy")), 3)

    def test_bad_numbers(self):
        for days in ("0", "10000", "7x"):
            rc, out, err = self.run_tool("configctl", "-retention", days, "-server", "localhost")
            self.assertEqual(rc, 255, days)
            self.assertIn("retention time must be 1..9999 days", out + err)
        for args in (("-streams", "0"), ("-streams", "4x"), ("-streams", "99999999999"),
                     ("-volume", "v", "-enable_restore", "5q"), ("-volume", "v", "-recycle", "sometimes"),
                     ("-volume", "v"), ("-enable_restore", "5"), ("-s", "4"), ("-re", "4")):
            rc, out, err = self.run_tool("configctl", *args)
            self.assertEqual(rc, 255, args)
            self.assertTrue(err.startswith("Usage: "), args)
        self.assertEqual(self.updates(), [])
        self.assertEqual(self.calls(), [])

    def test_volume_commands(self):
        cases = [
            (("-disable_restore", "5", "-volume", "v", "-server", "s"),
             [("cbxmm ",), ("%s -o suspect",), ("%s -s %s ", "s"), ("%s -y -S %s ", 5)]),
            (("-volume", "my vol", "-recycle", "AUTO"), [("cbxmm ",), ("%s -o notmanual ",), ("%s -y %s ", "my vol")]),
            (("-volume", "v", "-rec", "manual"), [("cbxmm ",), ("%s -o manual ",), ("%s -y %s ", "v")]),
            (("-volume", "v", "-only_restore", "yes"), [("cbxmm ",), ("%s -o readonly ",), ("%s -y %s ", "v")]),
            (("-volume", "v", "-only_restore", "No"), [("cbxmm ",), ("%s -o notreadonly ",), ("%s -y %s ", "v")]),
            (("-volume", "v", "-enable_restore", "4294967295"),
             [("cbxmm ",), ("%s -o notsuspect ",), ("%s -y -S %s ", 4294967295)]),
        ]
        for args, _ in cases:
            rc, out, err = self.run_tool("configctl", *args)
            self.assertEqual(rc, 0, args)
        self.assertEqual(self.calls(), [documented(*p) for _, p in cases])


class Addctl(ToolCase):
    def test_admin(self):
        rc, out, err = self.run_tool("addctl", "-admin", "ops@*", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        ups = [update_attrs(u) for u in self.updates()]
        self.assertEqual(ups[0]["administrator"], ["root@localhost", "Admin@alpha", "ops@*"])
        rc, out, err = self.run_tool("addctl", "-admin", "ROOT@localhost", "-server", "localhost")
        self.assertEqual(rc, 255)
        self.assertIn("Duplicate administrator name", out + err)
        rc, out, err = self.run_tool("addctl", "-admin", "ops@no-such-host.invalid", "-server", "localhost")
        self.assertEqual(rc, 255)
        self.assertIn("Invalid host name", out + err)
        self.assertEqual(len(self.updates()), 1)

    def test_device(self):
        rc, out, err = self.run_tool("addctl", "-device", "/dev/nst9")
        self.assertEqual(rc, 255)
        self.assertTrue(err.startswith("Usage: "))
        before = self.store()
        rc, out, err = self.run_tool("addctl", "-device", "/dev/my tape", "-type", "LTO Ultrium", "-server",
                                     "localhost")
        self.assertEqual(rc, 0, out + err)
        after = self.store()
        self.assertEqual(after[:len(before)], before)
        self.assertEqual(after[len(before):],
                         [{"type": ["CBX device"], "name": ["/dev/my tape"], "media type": ["LTO Ultrium"]}])
        # removectl finds the new resource by its name and deletes it.
        rc, out, err = self.run_tool("removectl", "-device", "/dev/my tape", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.store(), before)


class AddctlDenied(ToolCase):
    """The server refuses creations and deletions: the error is printed,
    the status is -1 and nothing changes."""
    rmd_knobs = ("--deny-changes", "5")
    refused = ("addctl", "-device", "/dev/nst9", "-type", "LTO", "-server", "localhost")

    def test_change_refused(self):
        before = self.store()
        rc, out, err = self.run_tool(*self.refused)
        self.assertEqual(rc, 255)
        self.assertIn("Permission denied", out + err)
        self.assertEqual(self.updates(), [])
        self.assertEqual(self.store(), before)


class RemovectlDenied(AddctlDenied):
    refused = ("removectl", "-device", "/dev/nst1", "-server", "localhost")


class ConfigctlDenied(AddctlDenied):
    # The policy cannot be created: the client is not pointed at it.
    refused = ("configctl", "-retention", "30", "-server", "localhost")


class ConfigctlNoPolicies(ToolCase):
    def resource_file(self):
        path = os.path.join(self.dir, "server.res")
        with open(self.resources) as f:
            kept = [r for r in f.read().split("\n\n") if "type: CBX policy;" not in r]
        with open(path, "w") as f:
            f.write("\n\n".join(kept))
        return path

    def test_no_policies_found_creates_none(self):
        self.assertEqual(of_type(self.store(), "CBX policy"), [])
        rc, out, err = self.run_tool("configctl", "-retention", "30", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.events("qev create "), [])
        self.assertEqual(of_type(self.store(), "CBX policy"), [])
        client = of_type(self.store(), "CBX client", "localhost")[0]
        self.assertEqual(client["retention policy"], ["30 Days"])


class Clonectl(ToolCase):
    def test_lists(self):
        self.assertEqual(self.run_tool("clonectl", "-volume", "a,b,c")[0], 0)
        self.assertEqual(self.run_tool("clonectl", "-volume", "a", "b c")[0], 0)
        c = self.calls()
        self.assertEqual(c[0], documented(("cbxclone ",), ("%s  %s ", "a"), ("%s  %s ", "b"), ("%s  %s ", "c")))
        self.assertEqual(c[1], documented(("cbxclone ",), ("%s  %s ", "a"), ("%s  %s ", "b c")))

    def test_two_commands_and_a_failure(self):
        rc, out, err = self.run_tool("clonectl", "-volume", "v", "-saveset", "7,8", "-pool", "P 1", "-server", "s",
                                     env={"TOOLSTUB_EXITS": "3,0"})
        self.assertEqual(rc, 255)
        self.assertEqual(self.calls(), [
            documented(("cbxclone ",), ("%s -s %s ", "s"), ("%s -b %s ", "P 1"), ("%s  %s ", "v")),
            documented(("cbxclone ",), ("%s -s %s ", "s"), ("%s -b %s ", "P 1"), ("%s  -S ",), ("%s  %s ", 7),
                       ("%s  %s ", 8)),
        ])

    def test_usage(self):
        for args in (("-saveset", "-volume", "a"), ("-pool", "p"), ("-volume", "a", "-volume", "b")):
            rc, out, err = self.run_tool("clonectl", *args)
            self.assertEqual(rc, 255, args)
            self.assertTrue(err.startswith("Usage: "), args)


class Showctl(ToolCase):
    def test_reports(self):
        rc, out, err = self.run_tool("showctl", "-volumes", "-server", "s", env={"TOOLSTUB_OUTPUT": "VOL501 line\n"})
        self.assertEqual(rc, 0)
        self.assertIn("VOL501 line", out)
        self.assertEqual(self.run_tool("showctl", "-volume", "v 1")[0], 0)
        self.assertEqual(self.run_tool("showctl", "-devices", "-server", "s", env={"TOOLSTUB_EXITS": "2"})[0], 2)
        self.assertEqual(self.calls(), [
            documented(("mediarpt -av ",), ("%s -s %s ", "s"),
                       ("%s -r %s ", "state,volume (30),pool,volflags,written,%used,volexp")),
            documented(("mediarpt -av ",), ("%s -r %s ", "ssid (5),name,clflags,totalsize (12),savetime"),
                       ("%s %s", "v 1")),
            documented(("cbxmm -C ",), ("%s -s %s ", "s")),
        ])

    def test_resources(self):
        rc, out, err = self.run_tool("showctl", "-admins", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("root@localhost", out)
        rc, out, err = self.run_tool("showctl", "-config", "-server", "localhost")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("parallelism", out)
        self.assertIn("Month", out)
        # No client resource for this name: the server resource, then -1.
        rc, out, err = self.run_tool("showctl", "-config", "-server", "127.0.0.1")
        self.assertEqual(rc, 255)
        self.assertIn("parallelism", out)
        self.assertNotIn("Month", out)

    @unittest.skipUnless(os.environ.get("MEDIARPT"), "the report tool is not built")
    def test_reports_through_the_real_report_tool(self):
        # The real report tool in place of the stand-in, against the stand-in
        # media database: showctl's columns, sorted by volume, client, name.
        shutil.copy(os.environ["MEDIARPT"], os.path.join(self.bin, "mediarpt"))
        rc, out, err = self.run_tool("showctl", "-volume", "VOL501", "-server", "localhost", env={"TZ": "UTC"})
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "".join((
            " ssid name                          clflg       total  date\n",
            " 1001 /home                                      6000 11/14/23\n",
            " 1003 /home                                       150 11/15/23\n",
            " 1002 /var                                        300 11/14/23\n")))
        rc, out, err = self.run_tool("showctl", "-volumes", "-server", "localhost", env={"TZ": "UTC"})
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "   volume                        pool           flags written (%) expires")
        self.assertEqual([l[3:33].rstrip() for l in lines[1:]],
                         ["CHAIN", "KEEP", "MAN", "OLD", "VOL501", "VOL502", "VOL503", "VOL504"])
        self.assertEqual(lines[3], "M  MAN                           Default                0 KB      03/17/30")
        self.assertEqual(lines[5], "   VOL501                        Default        d       0 KB      03/17/30")
        self.assertEqual(lines[6], "   VOL502                        Default                0 KB full 03/17/30")
        # Nothing went to the stand-in program.
        self.assertEqual(self.calls(), [])

    def test_usage(self):
        for args in (("-vol",), ("-volumes", "-devices"), ()):
            rc, out, err = self.run_tool("showctl", *args)
            self.assertEqual(rc, 255, args)
            self.assertTrue(err.startswith("Usage: "), args)



class Shelfmap(ToolCase):
    VOLS = [("VOL501", "rack 1"), ("VOL502", "shelf"), ("VOL503", ""), ("VOL504", "l" * 64),
            ("OLD", "shelf1"), ("MAN", "shelf1"), ("KEEP", "vault"), ("CHAIN", "")]

    def table(self, vols):
        w = max(len(n) for n, _ in vols)
        return "%-*s\t%s\n" % (w, "Volume", "Location") + "".join("%-*s\t%s\n" % (w, n, l) for n, l in vols)

    def sm(self, *args, stdin=None):
        return self.run_tool("shelfmap", "-s", "localhost", *args, env={"CBX_SHELFMAP_WAIT": "3"}, stdin=stdin)

    def test_lists(self):
        rc, out, err = self.sm()
        self.assertEqual((rc, out), (0, self.table(self.VOLS)), err)
        # -l asks for the empty location (which the stand-in answers with every volume).
        rc, out, err = self.sm("-l")
        self.assertEqual((rc, out), (0, self.table(self.VOLS)), err)
        rc, out, err = self.sm("-n", "OLD")
        self.assertEqual((rc, out), (0, self.table([("OLD", "shelf1")])), err)
        rc, out, err = self.sm("-i", "603")
        self.assertEqual((rc, out), (0, self.table([("KEEP", "vault")])), err)
        rc, out, err = self.sm("-l", "shelf1")
        self.assertEqual((rc, out), (0, self.table([("OLD", "shelf1"), ("MAN", "shelf1")])), err)
        rc, out, err = self.sm("-L")
        self.assertEqual(rc, 0)
        self.assertEqual(set(out.splitlines()), {"rack 1", "shelf", "l" * 64, "shelf1", "vault"})

    def test_refusals(self):
        cases = [(("-n", "OLD", "shelf3"), "Cannot specify a location without -u or -d flags"),
                 (("-n", "OLD", "-i", "601"), "Cannot use both -n and -i"),
                 (("-i", "601", "-n", "OLD"), "Cannot use both -n and -i"),
                 (("-c", "-L"), "Only one of -c, -d, -l, -L or -u allowed."),
                 (("-u", "-n", "OLD"), "Location is needed with the -u option."),
                 (("-c", "shelf"), "Must specify a volume name or id (use -n or -i)"),
                 (("-d", "-n", "OLD", "x"), "Cannot specify -d and volume"),
                 (("-i", "12x"), "usage:"), (("-q",), "usage:"),
                 (("-n", "NOPE"), "No volume NOPE."), (("-i", "9999"), "No volume for volid 9999.")]
        for args, text in cases:
            rc, out, err = self.sm(*args)
            self.assertEqual(rc, 1, args)
            self.assertIn(text, out + err, args)
        rc, out, err = self.run_tool("shelfmap", "-s", "no-such-host.invalid")
        self.assertEqual(rc, 1)
        self.assertIn("unknown host name: no-such-host.invalid", out + err)
        self.assertEqual(self.updates(), [])

    def test_set_and_clear_go_through_the_server(self):
        # The stand-in never carries the operation out: the bounded wait ends
        # it with a message and status 1, after one note of what it waits for.
        rc, out, err = self.sm("-u", "-n", "OLD", "shelf 3")
        self.assertEqual(rc, 1)
        self.assertEqual((out + err).count("waiting for server"), 1)
        self.assertIn("did not carry out", out + err)
        rc, out, err = self.sm("-u", "-i", "602", "x" * 70)
        self.assertIn("Warning: location being truncated to 64 character maximum!", out + err)
        rc, out, err = self.sm("-c", "-i", "603")
        ups = [update_attrs(u) for u in self.updates()]
        self.assertEqual(len(ups), 3)
        self.assertEqual((ups[0]["mm operation"], ups[0]["mm operation id"], ups[0]["mm operation value"]),
                         (["Specify volume location"], ["601"], ["shelf 3"]))
        self.assertEqual(ups[1]["mm operation value"], ["x" * 64])
        self.assertEqual((ups[2]["mm operation id"], ups[2]["mm operation value"]), (["603"], []))

    def test_remove_at_location_asks_per_volume(self):
        rc, out, err = self.sm("-d", "shelf1", stdin="no\ny\n")
        self.assertEqual(out.count("Do you wish to remove volume"), 2)
        ups = [update_attrs(u) for u in self.updates()]
        self.assertEqual(len(ups), 1)
        self.assertEqual((ups[0]["mm operation"], ups[0]["mm operation id"]), (["Delete volume"], ["602"]))
        rc, out, err = self.sm("-d", "nowhere")
        self.assertIn("No volumes match location nowhere.", out + err)



class ShelfmapServer(ToolCase):
    """The server carries each operation out at the second poll."""
    rmd_knobs = ("--mm-polls", "2")

    def sm(self, *args, stdin=None):
        return self.run_tool("shelfmap", "-s", "localhost", *args, env={"CBX_SHELFMAP_WAIT": "3"}, stdin=stdin)

    def server(self):
        return of_type(self.store(), "CBX", "localhost")[0]

    def test_set_clear_and_remove_complete(self):
        rc, out, err = self.sm("-u", "-n", "OLD", "shelf 3")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual((out + err).count("waiting for server"), 1)
        self.assertNotIn("did not carry out", out + err)
        s = self.server()
        self.assertEqual((s["mm operation"], s["mm operation id"], s["mm operation value"], s["mm op message"]),
                         ([], ["601"], ["shelf 3"], []))
        # The wait ends at the poll that finds the operation done.
        self.assertEqual(len(self.events("qev mm poll ")), 2)
        rc, out, err = self.sm("-c", "-i", "603")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual((self.server()["mm operation id"], self.server()["mm operation value"]), (["603"], []))
        rc, out, err = self.sm("-d", "shelf1", stdin="y\ny\n")
        self.assertEqual(rc, 0, out + err)
        ups = [update_attrs(u) for u in self.updates()]
        self.assertEqual([(u["mm operation"], u["mm operation id"]) for u in ups[2:]],
                         [(["Delete volume"], ["601"]), (["Delete volume"], ["602"])])
        self.assertEqual(len(self.events("qev mm poll ")), 8)
        self.assertEqual(self.server()["mm operation"], [])


class ShelfmapMessage(ShelfmapServer):
    """The server ends each operation at once with a message."""
    rmd_knobs = ("--mm-polls", "1", "--mm-op-message", "volume is in the jukebox")

    def test_set_clear_and_remove_complete(self):
        for args, stdin in ((("-u", "-n", "OLD", "shelf 3"), None), (("-c", "-i", "603"), None),
                            (("-d", "shelf1"), "n\ny\n")):
            rc, out, err = self.sm(*args, stdin=stdin)
            self.assertEqual(rc, 1, args)
            self.assertEqual((out + err).count("volume is in the jukebox"), 1, args)
            self.assertNotIn("waiting for server", out + err)
        self.assertEqual(len(self.updates()), 3)
        self.assertEqual(self.server()["mm op message"], ["volume is in the jukebox"])
        self.assertEqual(len(self.events("qev mm poll ")), 3)

def listing(top):
    """Every directory, file and link under top (os.walk, links not followed)."""
    out = set()
    for d, dirs, files in os.walk(top):
        rel = os.path.relpath(d, top)
        for n in dirs + files:
            p = os.path.join(d, n)
            kind = "link" if os.path.islink(p) else "dir" if os.path.isdir(p) else "file"
            out.add((os.path.normpath(os.path.join(rel, n)), kind))
    return out


class Idxrescue(ToolCase):
    rmd_knobs = ("--state-reply", "1")

    def setUp(self):
        super().setUp()
        self.res = os.path.join(self.inst, "res")
        os.makedirs(os.path.join(self.res, "sub", "deeper"))
        for f in ("cbx.res", "sub/a", "sub/deeper/b"):
            open(os.path.join(self.res, f), "w").write("original\n")
        os.chmod(os.path.join(self.res, "sub", "a"), 0o400)
        self.outside = os.path.join(self.dir, "outside")
        os.makedirs(self.outside)
        open(os.path.join(self.outside, "keep"), "w").write("keep\n")
        os.symlink(self.outside, os.path.join(self.res, "link"))
        self.before = listing(self.res)
        self.recovered = os.path.join(self.res, "cbx.res") + ":" + os.path.join(self.res, "new", "nsr.res")

    def rescue(self, *args, stdin="/dev/nst1\n1234\n\n7\n\n", env=None):
        e = {"TOOLSTUB_WRITE": self.recovered}
        e.update(env or {})
        return self.run_tool("idxrescue", *args, env=e, stdin=stdin)

    def states(self):
        lines = open(os.path.join(self.rmdir, "events.log")).read().splitlines()
        return [int(l.split()[-1]) for l in lines if " proc 19 state " in l]

    def test_completed_rescue(self):
        rc, out, err = self.rescue()
        self.assertEqual(rc, 0, out + err)
        self.assertIn(" as server", out + err)
        self.assertEqual(out.count("What is the name of the device you plan on using [/dev/nst0]? "), 1)
        self.assertNotIn("auto media management disabled", out)
        self.assertEqual(self.calls(), [["scanner", "-B", "-S", "1234", "-q", "-f0", "-r7", "/dev/nst1", "-x", "uasm",
                                         "-r", "-v", "-iY"]])
        self.assertEqual(self.states(), [1, 0])
        self.assertEqual(listing(self.res), self.before)
        self.assertEqual(listing(self.res + ".R"), {("cbx.res", "file"), ("new", "dir"), ("new/nsr.res", "file")})
        self.assertFalse(os.path.exists(self.res + ".org"))
        self.assertIn("has been recovered", out)
        # A second run replaces res.R; a link in it is removed, not followed.
        os.symlink(self.outside, os.path.join(self.res + ".R", "link"))
        rc, out, err = self.rescue("-q", "-v")
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn(" as server", out + err)
        self.assertEqual(self.calls()[1], ["scanner", "-B", "-S", "1234", "-vv", "-f0", "-r7", "/dev/nst1", "-x", "uasm",
                                           "-r", "-iY"])
        self.assertEqual(listing(self.res + ".R"), {("cbx.res", "file"), ("new", "dir"), ("new/nsr.res", "file")})
        self.assertEqual(os.listdir(self.outside), ["keep"])
        self.assertEqual(listing(self.res), self.before)

    def test_auto_media_management_and_mounted_volume(self):
        rc, out, err = self.rescue(stdin="\n1234\n\n\n\n")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("Automatic media management is currently enabled for /dev/nst0.", out)
        self.assertIn("/dev/nst0: auto media management disabled", out)
        ups = [update_attrs(u) for u in self.updates()]
        self.assertEqual(ups[0]["auto media management"], ["No"])
        self.assertEqual([u.get("volume operation") for u in ups[1:]], [["Unmount"], ["Mount"]])
        self.assertEqual(self.calls()[0][5:8], ["-f0", "-r0", "/dev/nst0"])

    def test_failed_scanner_aborts_and_restores(self):
        for env in ({"TOOLSTUB_EXITS": "1"}, {"TOOLSTUB_SIGNAL": "9"}):
            rc, out, err = self.rescue(env=env)
            self.assertEqual(rc, 1, env)
            self.assertIn("scanner terminated abnormally, pid", out)
            self.assertIn("idxrescue aborted.", err)
            self.assertEqual(listing(self.res), self.before)
            self.assertFalse(os.path.exists(self.res + ".R"))
            self.assertFalse(os.path.exists(self.res + ".org"))
        self.assertEqual(self.states(), [1, 0, 1, 0])

    def test_interrupt_during_the_scanner(self):
        e = dict(os.environ, TOOLSTUB_LOG=self.log, CBX_TOOL_DELAY_MS="1", TOOLSTUB_WAIT_KILL="20000",
                 TOOLSTUB_WRITE=self.recovered, NTSHIM_ROOT=os.path.join(self.dir, "shim"))
        answers = os.path.join(self.dir, "answers")
        open(answers, "w").write("/dev/nst1\n1234\n\n\n\n")
        with open(answers) as stdin:
            p = subprocess.Popen([os.path.join(self.bin, "idxrescue")], env=e, stdin=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.log) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(os.path.exists(self.log), "the scanner never started")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1, out + err)
        self.assertEqual(err.count("idxrescue aborted."), 1)
        self.assertEqual(listing(self.res), self.before)
        self.assertEqual(self.states(), [1, 0])

    def test_prompts(self):
        rc, out, err = self.rescue(stdin="nosuch\n/dev/nst1\n12a\n\n12\n\n\n\n")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(out.count("What is the name of the device"), 2)
        self.assertIn("12a is not a valid number.", out + err)
        self.assertEqual(self.calls()[0][3], "12")
        # End of input where the number has no default: status 2, nothing changed.
        rc, out, err = self.rescue(stdin="/dev/nst1\n")
        self.assertEqual(rc, 2)
        self.assertEqual(self.states(), [1, 0])
        self.assertEqual(listing(self.res), self.before)

    def test_leftover_res_org_is_never_deleted(self):
        os.makedirs(self.res + ".org")
        open(os.path.join(self.res + ".org", "only-copy"), "w").write("x")
        rc, out, err = self.rescue()
        self.assertEqual(rc, 2)
        self.assertIn(self.res + ".org exists", out + err)
        self.assertEqual(os.listdir(self.res + ".org"), ["only-copy"])
        self.assertEqual(self.calls(), [])

    def test_options_and_authorization(self):
        rc, out, err = self.rescue("-x")
        self.assertEqual(rc, 2)
        self.assertIn("illegal option -- x", err)
        self.assertIn("usage: ", err)
        if os.geteuid() == 0 and shutil.which("setpriv"):
            e = dict(os.environ, NTSHIM_ROOT=os.path.join(self.dir, "shim"))
            r = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                os.path.join(self.bin, "idxrescue")], env=e, capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 255)
            self.assertIn("You are not authorized to run this command", r.stderr)


class IdxrescueRefused(Idxrescue):
    rmd_knobs = ("--refuse-updates", "50", "--state-reply", "1")

    # Cases of the base class that this variant does not run.
    test_completed_rescue = None

    def test_auto_media_management_and_mounted_volume(self):
        # The 35018 repetitions are bounded: the run ends with status 2.
        rc, out, err = self.rescue(stdin="\n1234\n\n\n\n")
        self.assertEqual(rc, 2)
        self.assertIn("Cannot disable auto media management for /dev/nst0", out + err)
        self.assertEqual(self.states(), [])
        self.assertEqual(self.calls(), [])

    # Cases of the base class that this variant does not run.
    test_failed_scanner_aborts_and_restores = None

    test_interrupt_during_the_scanner = None

    test_prompts = None

    test_leftover_res_org_is_never_deleted = None

    test_options_and_authorization = None


class IdxrescueServer(Idxrescue):
    rmd_knobs = ("--refuse-updates", "2", "--state-reply", "0")

    # Cases of the base class that this variant does not run.
    test_completed_rescue = None

    test_auto_media_management_and_mounted_volume = None

    test_failed_scanner_aborts_and_restores = None

    test_interrupt_during_the_scanner = None

    test_prompts = None

    def test_unexpected_state_reply(self):
        rc, out, err = self.rescue(stdin="\n1234\n\n\n\n")
        self.assertEqual(rc, 2)
        self.assertIn("Unexpected reply from Corbelin server to state setting request.", out + err)
        # The refused updates were repeated with the next sequence number.
        self.assertIn("/dev/nst0: auto media management disabled", out)
        self.assertEqual(self.calls(), [])
        self.assertEqual(listing(self.res), self.before)


if __name__ == "__main__":
    only = [n for n in sys.argv[1:] if not n.startswith("-")]
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for cls in [c for c in list(globals().values()) if isinstance(c, type) and issubclass(c, ToolCase)
                and c is not ToolCase]:
        if only and not any(cls.__name__.lower().startswith(o) for o in only):
            continue
        suite.addTests(loader.loadTestsFromTestCase(cls))
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)
