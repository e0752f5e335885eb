"""svcsetup against the services shim: each effect read back from the shim's
service records (binary_path, start_type 2 or 4, state), the boxes from the
silent backend's transcript on standard error, /h against Python's
socket.gethostname()."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

SVCSETUP = os.environ["SVCSETUP"]
SAMPLE = os.environ["SAMPLE_SERVICE"]


class Svcsetup(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="svcsetup.")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.root)
        self.prog = os.path.join(self.dir, "prog")
        os.makedirs(self.prog)
        shutil.copy(SAMPLE, os.path.join(self.prog, "cbxsvc"))

    def tearDown(self):
        self.run_it("/e", "cbxsvc", "10")
        # A stopped service program may still write its last records while
        # it ends: the folder goes once it is left alone (at most 10 s).
        deadline = time.monotonic() + 10
        while True:
            try:
                shutil.rmtree(self.dir)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def run_it(self, *args):
        env = dict(os.environ, NTSHIM_ROOT=self.root, SVCSETUP_PAUSE_MS="1")
        r = subprocess.run([SVCSETUP] + list(args), env=env, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def record(self, name, what):
        path = os.path.join(self.root, "services", name, what)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)

    def wait_state(self, name, state):
        """Waits (at most 10 s) until the service's status record holds state."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            st = self.record(name, "status")
            if st and st.get("state") == state:
                return
            time.sleep(0.01)
        self.fail("%s never reached state %s: %r" % (name, state, self.record(name, "status")))

    def switches(self, **kw):
        with open(os.path.join(self.root, "services", "cbxsvc", "switches"), "w") as f:
            for k, v in kw.items():
                f.write("%s=%s\n" % (k, v))

    def test_create_start_query_stop_delete(self):
        rc, out, err = self.run_it("/c", self.prog + "//", "cbxsvc", "CBX Service", "1")
        self.assertEqual(rc, 0, err)
        c = self.record("cbxsvc", "config")
        self.assertEqual(c["binary_path"], self.prog + "/cbxsvc")
        self.assertEqual(c["start_type"], "2")
        self.assertEqual(c["display_name"], "CBX Service")
        rc, out, err = self.run_it("/c", self.prog, "cbxsvc", "CBX Service", "1")
        self.assertEqual(rc, 255)
        self.assertIn("TYR Installation: Will not overwrite existing service: CBX Service (cbxsvc).", err)
        self.assertEqual(self.run_it("/i", "cbxsvc")[0], 0)
        self.assertEqual(self.run_it("/r", "cbxsvc")[0], 1)
        rc, out, err = self.run_it("/s", "cbxsvc")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.record("cbxsvc", "status")["state"], "4")
        self.assertEqual(self.run_it("/r", "cbxsvc")[0], 0)
        self.assertEqual(self.run_it("/e", "cbxsvc", "10")[0], 0)
        self.assertEqual(self.record("cbxsvc", "status")["state"], "1")
        self.assertEqual(self.run_it("/d", "cbxsvc", "10")[0], 0)
        self.assertIsNone(self.record("cbxsvc", "config"))
        self.assertEqual(self.run_it("/i", "cbxsvc")[0], 1)
        self.assertEqual(self.run_it("/r", "cbxsvc")[0], 1)
        self.assertEqual(self.run_it("/d", "cbxsvc", "10")[0], 0)

    def test_disabled_and_long_paths(self):
        self.assertEqual(self.run_it("/c", self.prog, "cbxsvc", "D", "0")[0], 0)
        self.assertEqual(self.record("cbxsvc", "config")["start_type"], "4")
        rc, out, err = self.run_it("/c", "/" + "d" * 250, "other", "O", "yes")
        self.assertEqual(rc, 255)
        self.assertIn("TYR Installation: Program path too long", err)
        self.assertIsNone(self.record("other", "config"))
        self.assertEqual(self.run_it("/c", "/" + "d" * 247, "other", "O", "yes")[0], 0)
        self.assertEqual(self.record("other", "config")["start_type"], "2")

    def test_waits(self):
        self.assertEqual(self.run_it("/c", self.prog, "cbxsvc", "S", "1")[0], 0)
        self.switches(start_pending_queries=3)
        self.assertEqual(self.run_it("/s", "cbxsvc")[0], 0)
        self.switches(ignore_stop=1)
        rc, out, err = self.run_it("/e", "cbxsvc", "0")
        self.assertEqual(rc, 255)
        self.assertIn("TYR Installation: Cannot stop service: cbxsvc.", err)
        self.assertEqual(self.run_it("/e", "cbxsvc", "12")[0], 255)
        self.assertEqual(self.record("cbxsvc", "status")["state"], "4")
        self.switches()
        self.assertEqual(self.run_it("/e", "cbxsvc", "10")[0], 0)

    def test_failing_status_queries(self):
        self.assertEqual(self.run_it("/c", self.prog, "cbxsvc", "S", "1")[0], 0)
        self.switches(query_status_fails=6)
        # /s: the start is asked for, but its outcome cannot be read.
        rc, out, err = self.run_it("/s", "cbxsvc")
        self.assertEqual(rc, 255)
        self.assertIn("TYR Installation: Cannot start service: cbxsvc.", err)
        self.wait_state("cbxsvc", "4")
        # /r: -1 without a box.
        rc, out, err = self.run_it("/r", "cbxsvc")
        self.assertEqual(rc, 255)
        self.assertNotIn("TYR Installation", err)
        # /e: the stop is sent, but that it stopped cannot be read.
        rc, out, err = self.run_it("/e", "cbxsvc", "10")
        self.assertEqual(rc, 255)
        self.assertIn("TYR Installation: Cannot stop service: cbxsvc.", err)
        self.wait_state("cbxsvc", "1")
        # /d: the failing query only ends the wait; the service is deleted.
        self.switches()
        self.assertEqual(self.run_it("/s", "cbxsvc")[0], 0)
        self.switches(query_status_fails=6)
        rc, out, err = self.run_it("/d", "cbxsvc", "10")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        deadline = time.monotonic() + 10
        while self.record("cbxsvc", "config") is not None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.run_it("/i", "cbxsvc")[0], 1)

    def test_words_and_host(self):
        rc, out, err = self.run_it("/H")
        self.assertEqual(rc, 255)
        self.assertIn("TYR Installation: Wrong argument: /H.", err)
        rc, out, err = self.run_it("/s")
        self.assertEqual(rc, 255)
        self.assertIn("TYR Installation: Missing argument.", err)
        rc, out, err = self.run_it("/s", "no such")
        self.assertEqual(rc, 255)
        self.assertIn("Cannot open service: no such.", err)
        rc, out, err = self.run_it("/h")
        self.assertEqual(rc, 0)
        h = socket.gethostname().split(".")[0]
        self.assertEqual(out, h[:1].upper() + h[1:].lower() + "\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
