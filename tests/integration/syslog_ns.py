# SPDX-License-Identifier: Apache-2.0
"""Kernel-log alarms against the tools a host really has, run as root inside a private mount
namespace (see syslog_test.py) whose /var/log is an empty tmpfs: rsyslogd writes the log, logger
feeds it numbered lines, logrotate rotates it in each of its modes, the agent is stopped, killed
and held while that happens. Every matching line must reach the stand-in upstream once: each
case counts the lines written, the matching lines the log files hold, the records received, the
lost and the duplicated ones."""
import gzip
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime

from agent_harness import (Agent, UpstreamSim, ZooKeeper, base_config, kernel_record_time,
                           watch_list_args, write_config)

LOG_DIR = "/var/log"
RS_DIR = "/var/log/rs"
SOCKET = RS_DIR + "/log"
# Waits end as soon as what they wait for happens; the bound is for a loaded machine.
WAIT = 120
RULES = [("Out of memory", "oom"), ("segfault at", "segv")]  # pattern, short name
NUMBER = re.compile(r" kernel: .*\bn=(\d+)\b")


def line_text(i):
    """Line i: half match both rules (the first, oom, counts), a quarter the second, a quarter
    none."""
    if i % 2 == 0:
        return "n=%d Out of memory: Killed process %d (segfault at 0)" % (i, i)
    if i % 4 == 1:
        return "n=%d traps: worker[%d] segfault at 7f0 ip 0 sp 0 error 4" % (i, i)
    return "n=%d e1000e: eth0 NIC Link is Up %d" % (i, i)


def rule_of(i):
    return "oom" if i % 2 == 0 else ("segv" if i % 4 == 1 else None)


class Rsyslog:
    """rsyslogd writing every message it gets on its own socket to `path`."""

    def __init__(self, path, template):
        os.makedirs(RS_DIR, exist_ok=True)
        self.conf = os.path.join(RS_DIR, "rsyslog.conf")
        self.pidfile = os.path.join(RS_DIR, "rsyslogd.pid")
        with open(self.conf, "w") as f:
            f.write('global(workDirectory="%s")\n' % RS_DIR)
            f.write('module(load="imuxsock" SysSock.Use="off")\n')
            f.write('input(type="imuxsock" Socket="%s" RateLimit.Interval="0")\n' % SOCKET)
            f.write('*.* action(type="omfile" file="%s" template="%s")\n' % (path, template))
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)
        self.proc = subprocess.Popen(["rsyslogd", "-n", "-f", self.conf, "-i", self.pidfile],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not os.path.exists(SOCKET):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("rsyslogd did not start: %s" % self.proc.stderr.read())
            time.sleep(0.05)

    def hup(self):
        os.kill(self.proc.pid, signal.SIGHUP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)


class Feeder:
    """logger reading numbered lines on its standard input, tagged as the kernel's."""

    def __init__(self):
        self.proc = subprocess.Popen(["logger", "-u", SOCKET, "-t", "kernel", "-p", "user.err"],
                                     stdin=subprocess.PIPE, text=True)
        self.next = 0
        self.written = []

    def write(self, count, rate, between=None):
        """`count` lines at about `rate` a second; `between(k)` is called after the k-th
        tenth of them (rotations happen meanwhile)."""
        start = time.monotonic()
        tenth = max(1, count // 10)
        for k in range(count):
            i = self.next
            self.next += 1
            self.proc.stdin.write(line_text(i) + "\n")
            self.written.append(i)
            if (k + 1) % 50 == 0:
                self.proc.stdin.flush()
                ahead = start + (k + 1) / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            if between is not None and (k + 1) % tenth == 0:
                self.proc.stdin.flush()
                between((k + 1) // tenth)
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Received:
    """The stand-in's kernel-log records, read as its output file grows."""

    def __init__(self, sim):
        self.path = sim.out_path
        self.offset = 0
        self.counts = {"oom": 0, "segv": 0}
        self.zero_rounds = 0  # requests with a 0 record for every rule: a round without matches

    def update(self):
        if not os.path.exists(self.path):
            return self.counts
        with open(self.path) as f:
            f.seek(self.offset)
            text = f.read()
        whole = text[:text.rfind("\n") + 1]
        self.offset += len(whole.encode())
        for line in whole.splitlines():
            req = json.loads(line)
            if req["method"] != "/tessel3.Transfer/Update":
                continue
            zeros = set()
            for m in req["request"].get("MetricValues", []):
                if m["Metric"] != "sys.host.kernel.log":
                    continue
                tag = m.get("Tags", "")[len("type="):]
                if m.get("Value", 0) == 1:
                    self.counts[tag] = self.counts.get(tag, 0) + 1
                else:
                    zeros.add(tag)
            if zeros >= {"oom", "segv"}:
                self.zero_rounds += 1
        return self.counts


def logged_numbers(directory, base):
    """Line number -> second stamped, of every kernel line in the log and its rotated copies."""
    out = {}
    for name in os.listdir(directory):
        if not name.startswith(base):
            continue
        path = os.path.join(directory, name)
        opener = gzip.open if name.endswith(".gz") else open
        with opener(path, "rt", errors="replace") as f:
            for line in f:
                m = NUMBER.search(line)
                if m:
                    out[int(m.group(1))] = stamp_of(line)
    return out


def stamp_of(line):
    first = line.split(" ", 1)[0]
    if first[:1].isdigit():
        return int(datetime.fromisoformat(first).timestamp())
    t = time.strptime(time.strftime("%Y ") + line[:15], "%Y %b %d %H:%M:%S")
    return int(time.mktime(t))


class SyslogCase(unittest.TestCase):
    """One rsyslogd, one agent, one stand-in upstream per class; each case feeds its own lines."""
    # Debian 12's default: RFC 3339 stamps (AGENT_SYSLOG_TEMPLATE names another, for a run of an
    # older build that reads only the traditional one).
    TEMPLATE = os.environ.get("AGENT_SYSLOG_TEMPLATE", "RSYSLOG_FileFormat")
    LOG = LOG_DIR + "/messages"
    TRANSFER_INTERVAL = 1
    ZERO_ROUNDS = 2  # rounds without matches that end a case: nothing more is on its way

    @classmethod
    def setUpClass(cls):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "agent-test-log", LOG_DIR],
                       check=True)
        cls.tmp = tempfile.mkdtemp(prefix="agent_syslog_")
        cls.zk = ZooKeeper()
        cls.sim = UpstreamSim(cls.zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                              extra=watch_list_args(cls.tmp, [], [], RULES))
        cls.prepare_log()
        cls.syslog = Rsyslog(cls.real_log(), cls.TEMPLATE)
        cls.feeder = Feeder()
        # The log exists before the agent starts, as on a host whose daemon has run before (the
        # agent would follow the kernel's own log, the host's here, while it does not).
        cls.feeder.proc.stdin.write("syslog: started\n")
        cls.feeder.proc.stdin.flush()
        deadline = time.time() + WAIT
        while not os.path.exists(cls.real_log()) and time.time() < deadline:
            time.sleep(0.05)
        cls.received = Received(cls.sim)
        cls.agent = None
        cls.start_agent()

    @classmethod
    def tearDownClass(cls):
        if cls.agent is not None:
            cls.agent.kill()
        cls.feeder.close()
        cls.syslog.stop()
        cls.sim.stop()
        cls.zk.stop()
        subprocess.run(["umount", "-l", LOG_DIR])

    @classmethod
    def prepare_log(cls):
        pass

    @classmethod
    def real_log(cls):
        return cls.LOG

    @classmethod
    def start_agent(cls):
        cfg = base_config(cls.tmp, zk=cls.zk.connect_string)
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "alive_interval": 2})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True,
                                "interval": cls.TRANSFER_INTERVAL, "token": "0123456789"})
        cfg["package"].update({"size": 1000, "frequency": 1, "queuelen": 100000})
        cfg["resend"].update({"splittime": 1})
        cls.agent = Agent(["-c", write_config(cls.tmp, cfg)], cwd=cls.tmp)
        if not cls.agent.wait_for_stdout("[main] start agent success", timeout=WAIT):
            raise RuntimeError("agent did not start: " + cls.agent.stderr())

    def record_time(self):
        return kernel_record_time(self.tmp)

    def logrotate(self, options, target=None):
        target = target or self.real_log()
        conf = os.path.join(RS_DIR, "logrotate.conf")
        with open(conf, "w") as f:
            f.write("%s {\n  rotate 5\n  missingok\n" % target)
            for o in options:
                f.write("  %s\n" % o)
            if "copytruncate" not in options:
                f.write("  postrotate\n    kill -HUP %d\n  endscript\n" % self.syslog.proc.pid)
            f.write("}\n")
        res = subprocess.run(["logrotate", "-f", "-s", os.path.join(RS_DIR, "logrotate.state"),
                              conf], capture_output=True, text=True, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)

    def expect(self, numbers):
        want = {"oom": 0, "segv": 0}
        for i in numbers:
            r = rule_of(i)
            if r:
                want[r] += 1
        return want

    def feed_and_check(self, count, rate, between=None, duplicates_from=None,
                       copytruncate=False):
        """Feeds `count` lines, waits until every match arrived and two later rounds had none, and
        checks line by line: the records received are as many as the matching lines written (none
        lost; none doubled unless `duplicates_from` lists recorded seconds whose lines a restart
        reads again). With `copytruncate`, lines that logrotate itself lost (written between its
        copy and its truncation: in no file at the end) may be missing."""
        name = self.id().rsplit(".", 1)[-1]
        before = dict(self.received.update())
        first = self.feeder.next
        self.feeder.write(count, rate, between)
        numbers = list(range(first, self.feeder.next))
        log_dir = os.path.dirname(self.real_log())
        base = os.path.basename(self.real_log())
        # What rsyslogd wrote (the last lines may still be on their way into the file).
        deadline = time.time() + WAIT
        while time.time() < deadline:
            logged = logged_numbers(log_dir, base)
            if numbers[-1] in logged:
                break
            time.sleep(0.1)
        in_log = [i for i in numbers if i in logged]
        want = self.expect(numbers)
        unlogged = self.expect([i for i in numbers if i not in logged])
        if copytruncate:
            want = {k: want[k] - unlogged[k] for k in want}
        got = {}
        while time.time() < deadline:
            now = self.received.update()
            got = {k: now.get(k, 0) - before.get(k, 0) for k in want}
            if all(got[k] >= want[k] for k in want):
                break
            time.sleep(0.2)
        # Rounds without matches after all of them: nothing more is on its way.
        zero = self.received.zero_rounds
        while time.time() < deadline and self.received.zero_rounds < zero + self.ZERO_ROUNDS:
            time.sleep(0.2)
            self.received.update()
        now = self.received.update()
        got = {k: now.get(k, 0) - before.get(k, 0) for k in want}
        allowed = sum(unlogged.values()) if copytruncate else 0
        for second in duplicates_from or []:
            allowed += sum(1 for i, s in logged.items() if s == second and rule_of(i))
        lost = {k: max(0, want[k] - got[k]) for k in want}
        dups = {k: max(0, got[k] - want[k]) for k in want}
        sys.stderr.write("%s: written %d, in the log %d, matched %s, received %s, lost %s, "
                         "duplicates %s (at most %d allowed)\n"
                         % (name, len(numbers), len(in_log), want, got, lost, dups, allowed))
        self.assertGreater(sum(want.values()), 0)
        self.assertEqual(lost, {"oom": 0, "segv": 0}, self.agent.stderr()[-2000:])
        self.assertLessEqual(sum(dups.values()), allowed)
        return got


class RotationTest(SyslogCase):
    """The log rotated by logrotate in each mode while lines arrive, and the agent restarted."""

    def test_1_create(self):
        self.feed_and_check(1000, 500, lambda k: k == 5 and self.logrotate(["create"]))

    def test_2_compress(self):
        self.feed_and_check(1000, 500, lambda k: k in (3, 7) and self.logrotate(
            ["create", "compress"]))

    def test_3_compress_delaycompress(self):
        self.feed_and_check(1000, 500, lambda k: k in (3, 7) and self.logrotate(
            ["create", "compress", "delaycompress"]))

    def test_4_copytruncate(self):
        self.feed_and_check(1000, 500, lambda k: k in (3, 7) and self.logrotate(
            ["copytruncate"]), copytruncate=True)

    def test_5_copytruncate_while_the_agent_is_held(self):
        # The agent held (as its low CPU weight does under load) from before the copy until the
        # truncated file has grown past where the agent stood.
        def between(k):
            if k == 4:
                os.kill(self.agent.proc.pid, signal.SIGSTOP)
            elif k == 5:
                self.logrotate(["copytruncate"])
            elif k == 9:
                os.kill(self.agent.proc.pid, signal.SIGCONT)
        try:
            self.feed_and_check(2000, 500, between, copytruncate=True)
        finally:
            os.kill(self.agent.proc.pid, signal.SIGCONT)

    def test_6_deleted_and_recreated(self):
        def between(k):
            if k == 5:
                os.unlink(self.real_log())
                # rsyslogd writes on into the deleted file until told to reopen.
                self.feeder.write(100, 500)
                self.syslog.hup()
        self.feed_and_check(1000, 500, between)

    def test_7_rotated_while_the_agent_is_down(self):
        self.assertEqual(self.agent.stop(signal.SIGTERM, timeout=WAIT), 0)
        self.agent.kill()
        recorded = self.record_time()

        def between(k):
            if k == 5:
                self.logrotate(["create"])
            elif k == 9:
                self.start_agent()
        self.feed_and_check(1000, 500, between, duplicates_from=[recorded])

    def test_8_killed_with_matches_not_yet_collected(self):
        recorded = []

        def between(k):
            if k == 5:
                self.agent.kill()
                recorded.append(self.record_time())
                self.start_agent()
        self.feed_and_check(1000, 500, between, duplicates_from=recorded)


class TraditionalFormatTest(SyslogCase):
    """The traditional file format ("Jan  4 03:33:53 host kernel: ...")."""
    TEMPLATE = "RSYSLOG_TraditionalFileFormat"

    def test_create_rotation(self):
        self.feed_and_check(1000, 500, lambda k: k == 5 and self.logrotate(["create"]))


class LinkedLogTest(SyslogCase):
    """/var/log/messages a link to the file rsyslogd writes in another directory."""

    @classmethod
    def prepare_log(cls):
        os.makedirs(LOG_DIR + "/real", exist_ok=True)
        os.symlink(LOG_DIR + "/real/messages", cls.LOG)

    @classmethod
    def real_log(cls):
        return LOG_DIR + "/real/messages"

    def test_rotation_behind_a_link(self):
        self.feed_and_check(1000, 500, lambda k: k == 5 and self.logrotate(["create"]))


class BurstTest(SyslogCase):
    """28 000 lines at 5 000 a second, all in one round of a 30-s interval: 21 000 matches, more
    than the collector keeps in memory; the rest (one chunk) goes through the spool and the
    resender, and none is dropped."""
    TRANSFER_INTERVAL = 30
    ZERO_ROUNDS = 1

    def test_a_burst_is_spooled_beyond_the_bound(self):
        # Just after a round, so that the whole burst falls into the next one.
        rounds = self.received.zero_rounds
        deadline = time.time() + WAIT
        while self.received.zero_rounds == rounds and time.time() < deadline:
            time.sleep(0.1)
            self.received.update()
        self.feed_and_check(28000, 5000)
        logs = ""
        log_dir = os.path.join(self.tmp, "log")
        for name in os.listdir(log_dir):
            if name.startswith("agent"):
                with open(os.path.join(log_dir, name), errors="replace") as f:
                    logs += f.read()
        self.assertIn("1000 records of rule segv written to the spool at once: more than 20000 "
                      "matches this round", logs)


if __name__ == "__main__":
    unittest.main()
