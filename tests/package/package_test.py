#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Debian package on this machine (root; it really installs): two builds of it (revisions 1
and 2), install, files and modes, the operator's page and the manual page (its sections, no groff
warning), `agent -v`, the unit (its documentation installed, its settings), the shipped
placeholder token refused, the installed agent against a local ZooKeeper and upstream-sim, an
upgrade while that agent runs outside systemd (the maintainer scripts stop it, so it spools, and
start it again), remove (the configuration stays) and purge (nothing stays). Whatever happens,
the package is purged and every process it started is stopped at the end.

  python3 tests/package/package_test.py        (scripts/test.sh runs it on CI)
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
os.environ.setdefault("UPSTREAM_SIM_BIN",
                      os.path.join(ROOT, "build/release/tools/upstream-sim/upstream-sim"))
import agent_harness  # noqa: E402

CFG = "/etc/agent/cfg.json"
BIN = "/usr/bin/agent"
UNIT = "/lib/systemd/system/agent.service"
MAN = "/usr/share/man/man1/agent.1.gz"
OPERATOR = "/usr/share/doc/agent/operator.md"
UPDATE = "/tessel3.Transfer/Update"


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, **kw)


def mode_of(path):
    st = os.stat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


def agent_pids():
    r = sh("pidof", BIN, check=False)
    return [int(p) for p in r.stdout.split()]


def installed_version():
    r = sh("dpkg-query", "-W", "-f=${Status} ${Version}", "agent", check=False)
    return r.stdout.split()[-1] if "install ok installed" in r.stdout else None


def package_present():
    r = sh("dpkg-query", "-W", "-f=${Status}", "agent", check=False)
    return r.returncode == 0 and "not-installed" not in r.stdout


def build(revision):
    r = subprocess.run(["bash", "scripts/package.sh", str(revision)], cwd=ROOT, capture_output=True,
                       text=True, timeout=3600)
    if r.returncode != 0:
        raise RuntimeError("package build failed:\n" + r.stdout + r.stderr)
    return os.path.join(ROOT, r.stdout.strip().splitlines()[-1])


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs a package: root only")
        if package_present():
            raise unittest.SkipTest("a package named agent is already on this machine")
        cls.debs = [build(1), build(2)]

    def setUp(self):
        self.addCleanup(self.clean_up)
        self.tmp = tempfile.mkdtemp(prefix="agent_pkg_")

    def clean_up(self):
        for pid in agent_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if package_present():
            sh("dpkg", "--purge", "agent", check=False)
        shutil.rmtree("/run/agent", ignore_errors=True)

    @staticmethod
    def tail(path):
        with open(path, errors="replace") as f:
            return f.read()[-2000:]

    def dpkg(self, *args):
        r = sh("dpkg", *args, check=False, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout + r.stderr

    def test_install_run_upgrade_remove_purge(self):
        self.dpkg("-i", self.debs[0])
        self.assertEqual(installed_version(), "2.4.1-1")
        # Files, owners and modes; no world-writable directory.
        expect = {BIN: 0o755, CFG: 0o640, UNIT: 0o644,
                  "/var/log/agent": 0o750, "/var/lib/agent": 0o750,
                  "/var/lib/agent/spool": 0o750, "/var/lib/agent/spool-gray": 0o750,
                  "/usr/share/doc/agent/copyright": 0o644, OPERATOR: 0o644, MAN: 0o644}
        for path, mode in expect.items():
            self.assertEqual(mode_of(path), (mode, 0, 0), path)
        # The operator's page is the tree's, uncompressed.
        with open(OPERATOR, "rb") as got, open(os.path.join(ROOT, "packaging/operator.md"),
                                               "rb") as want:
            self.assertEqual(got.read(), want.read())
        # The manual page renders without groff warnings and has its sections.
        page = sh("man", "-l", MAN, env=dict(os.environ, MANPAGER="cat", MANWIDTH="80")).stdout
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "SIGNALS", "HTTP API",
                        "CONFIGURATION", "FILES", "SEE ALSO"):
            self.assertRegex(page, r"(?m)^%s$" % section, section)
        self.assertIn(OPERATOR, page)
        source = sh("gzip", "-dc", MAN).stdout
        rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww"], input=source,
                                  capture_output=True, text=True)
        self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
        self.assertEqual(sh(BIN, "-v").stdout, "2.4.1\n")
        verify = sh("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        # The shipped configuration does not start until its token is set.
        refused = sh(BIN, "-c", CFG, check=False, timeout=30)
        self.assertEqual(refused.returncode, 1)
        self.assertIn('transfer.token is still the placeholder "change-me"', refused.stderr)

        # The installed agent against a local ZooKeeper and upstream-sim.
        zk = agent_harness.ZooKeeper()
        self.addCleanup(zk.stop)
        sim = agent_harness.UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(sim.stop)
        with open(CFG) as f:
            cfg = json.load(f)
        cfg.update({"ip": "127.0.0.2", "zk": zk.connect_string})
        cfg["heartbeat"].update({"ns": "/ns/heartbeat"})
        cfg["transfer"].update({"ns": "/ns/transfer", "interval": 1, "token": "pkg-test-token"})
        cfg["interval"] = {k: 1 for k in cfg["interval"]}
        cfg["package"].update({"size": 50, "frequency": 1})
        with open(CFG, "w") as f:
            json.dump(cfg, f)  # a local edit of the conffile, kept by the upgrade
        log = open(os.path.join(self.tmp, "agent.out"), "w")
        self.addCleanup(log.close)
        first = subprocess.Popen([BIN, "-c", CFG], cwd="/var/lib/agent", stdout=log,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        got = sim.wait_for(lambda ls: [l for l in ls if l["method"] == UPDATE], timeout=60)
        self.assertIsNotNone(got, self.tail(log.name))
        self.assertTrue(os.listdir("/var/log/agent"))
        # `systemctl reload`: the unit's ExecReload, run as systemd runs it, reloads; the agent
        # goes on.
        with open(UNIT) as f:
            reload = [l.split("=", 1)[1] for l in f.read().splitlines()
                      if l.startswith("ExecReload=")]
        self.assertEqual(reload, ["/bin/kill -HUP $MAINPID"])
        # What the unit points an operator at is installed (every entry: a manual page or a
        # file, the operator's page among them); errors that a restart cannot mend stop the
        # restarts; the CPU weight is the unit's on the unified hierarchy; /dev/kmsg, which the
        # agent follows where /var/log/messages is missing, is not hidden from it.
        with open(UNIT) as f:
            unit = f.read().splitlines()
        docs = " ".join(l.split("=", 1)[1] for l in unit if l.startswith("Documentation=")).split()
        self.assertIn("file:" + OPERATOR, docs)
        for doc in docs:
            url = urllib.parse.urlparse(doc)
            if url.scheme == "man":
                name, section = re.fullmatch(r"([^(]+)\((\d)\)", url.path).groups()
                path = "/usr/share/man/man%s/%s.%s.gz" % (section, name, section)
            else:
                self.assertEqual((url.scheme, url.netloc), ("file", ""), doc)
                path = urllib.parse.unquote(url.path)
                self.assertTrue(os.path.isabs(path), doc)
            self.assertTrue(os.path.isfile(path), doc)
        self.assertIn("RestartPreventExitStatus=1 2 255", unit)
        self.assertIn("CPUWeight=5", unit)
        self.assertEqual([l for l in unit if l.startswith("ProtectKernelLogs")], [])
        sh(*reload[0].replace("$MAINPID", str(first.pid)).split())
        deadline = time.time() + 60
        logged = ""
        while time.time() < deadline and "SIGHUP: configuration reloaded" not in logged:
            time.sleep(0.1)
            logged = "".join(open(os.path.join("/var/log/agent", n), errors="replace").read()
                             for n in os.listdir("/var/log/agent") if n.startswith("agent"))
        self.assertIn("[INFO][main] SIGHUP: configuration reloaded", logged)
        self.assertIsNone(first.poll())

        # Upgrade while it runs: prerm stops it (status 0 after its stop path), postinst starts
        # it again from the new files.
        out = self.dpkg("-i", self.debs[1])
        self.assertEqual(first.wait(timeout=120), 0, out)
        self.assertEqual(installed_version(), "2.4.1-2")
        with open(CFG) as f:
            self.assertEqual(json.load(f)["transfer"]["token"], "pkg-test-token")
        deadline = time.time() + 30
        while time.time() < deadline and not agent_pids():
            time.sleep(0.2)
        pids = agent_pids()
        self.assertEqual(len(pids), 1, out)
        self.assertNotEqual(pids[0], first.pid)
        with open("/proc/%d/cmdline" % pids[0]) as f:
            self.assertEqual(f.read().split("\0")[1:3], ["-c", CFG])
        self.assertEqual(os.readlink("/proc/%d/cwd" % pids[0]), "/var/lib/agent")
        # The new agent delivers: records stamped after the upgrade arrive.
        upgraded = time.time()
        got = sim.wait_for(lambda ls: [m for l in ls if l["method"] == UPDATE
                                       for m in l["request"].get("MetricValues", [])
                                       if m["Timestamp"] > upgraded + 1], timeout=60)
        self.assertIsNotNone(got)

        # Remove: the agent is stopped, the program goes, configuration, log and spool stay.
        self.dpkg("-r", "agent")
        self.assertEqual(agent_pids(), [])
        self.assertFalse(os.path.exists(BIN))
        self.assertFalse(os.path.exists(UNIT))
        self.assertTrue(os.path.exists(CFG))
        self.assertTrue(os.path.isdir("/var/lib/agent/spool"))
        # Purge: nothing stays.
        self.dpkg("--purge", "agent")
        for path in ("/etc/agent", "/var/log/agent", "/var/lib/agent", "/usr/share/doc/agent",
                     "/run/agent"):
            self.assertFalse(os.path.exists(path), path)
        self.assertFalse(package_present())


if __name__ == "__main__":
    unittest.main()
