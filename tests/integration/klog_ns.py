# SPDX-License-Identifier: Apache-2.0
"""Kernel-log alarms end to end, run as root inside a private mount namespace (see klog_test.py)
whose /var/log is an empty tmpfs: the agent follows /var/log/messages written by the test."""
import os
import signal
import subprocess
import tempfile
import time
import unittest

from agent_harness import (Agent, UpstreamSim, ZooKeeper, base_config, kernel_record_time,
                           watch_list_args, write_config)

MESSAGES = "/var/log/messages"
# Waits end as soon as what they wait for happens; the bound is for a loaded machine.
WAIT = 90
RULES = [("Out of memory", "oom"), ("EXT4-fs error", "ext4")]  # pattern, short name


def syslog_line(tag, text, stamp):
    t = time.localtime(stamp)
    # Syslog pads a one-digit day with a blank: "Dec  5 ...".
    return "%s %2d %s testhost %s %s\n" % (time.strftime("%b", t), t.tm_mday,
                                           time.strftime("%H:%M:%S", t), tag, text)


def kernel_line(text, stamp):
    return syslog_line("kernel:", "[%d.123456] %s" % (int(time.monotonic()), text), stamp)


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def klog_records(lines):
    return [m for l in lines if l["method"] == "/tessel3.Transfer/Update"
            for m in l["request"].get("MetricValues", []) if m["Metric"] == "sys.host.kernel.log"]


def matches(records, short):
    return sum(1 for r in records if r.get("Tags") == "type=" + short and r.get("Value", 0) == 1)


class KernelLogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "agent-test-log", "/var/log"],
                       check=True)
        cls.tmp = tempfile.mkdtemp(prefix="agent_klog_")
        cls.zk = ZooKeeper()
        cls.sim = UpstreamSim(cls.zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                              extra=watch_list_args(cls.tmp, [], [], RULES))

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        cls.zk.stop()

    def start_agent(self, transfer_interval):
        cfg = base_config(self.tmp, zk=self.zk.connect_string)
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "alive_interval": 2})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True,
                                "interval": transfer_interval, "token": "0123456789"})
        cfg["package"].update({"size": 100, "frequency": 1})
        agent = Agent(["-c", write_config(self.tmp, cfg)], cwd=self.tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=WAIT),
                        agent.stderr())
        return agent

    def record_time(self):
        return kernel_record_time(self.tmp)

    def wait_until_followed(self):
        """Writes unmatched kernel lines until the record file shows one was read (first the rules
        must have come from the stand-in: the watcher follows nothing before)."""
        self.assertIsNotNone(self.sim.wait_for(
            lambda ls: [l for l in ls if l["method"] == "/tessel3.RozavErovor/KernelLogConf"],
            timeout=WAIT))
        deadline = time.time() + WAIT
        while time.time() < deadline:
            stamp = int(time.time())
            append(MESSAGES, kernel_line("usb 1-1: new device", stamp))
            t_end = time.time() + 1.5
            while time.time() < t_end:
                if self.record_time() >= stamp:
                    return stamp
                time.sleep(0.05)
        self.fail("the agent never read " + MESSAGES)

    def next_second(self, after):
        while int(time.time()) <= after:
            time.sleep(0.05)
        return int(time.time())

    def test_matches_rotation_and_restart(self):
        open(MESSAGES, "w").close()
        agent = self.start_agent(transfer_interval=1)
        stamp = self.wait_until_followed()
        # Three matching lines (one of them among other text), one line of another facility.
        stamp = self.next_second(stamp)
        append(MESSAGES, kernel_line("Out of memory: Killed process 4242 (java)", stamp)
               + kernel_line("Out of memory: Killed process 4243 (java)", stamp)
               + syslog_line("sshd[1]:", "Out of memory in a user program", stamp)
               + kernel_line("Memory cgroup Out of memory: Killed process 77", stamp))
        lines = self.sim.wait_for(lambda ls: matches(klog_records(ls), "oom") >= 3, timeout=WAIT)
        self.assertIsNotNone(lines, agent.stderr()[-2000:])
        rs = klog_records(lines)
        self.assertEqual(matches(rs, "oom"), 3)
        self.assertEqual(matches(rs, "ext4"), 0)
        self.assertTrue([r for r in rs if r.get("Tags") == "type=ext4" and r.get("Value", 0) == 0])

        # Rotation as a log daemon does it: the file is renamed, the daemon goes on writing to the
        # renamed file for a second (until it reopens the path), the new file gets lines meanwhile.
        stamp = self.next_second(stamp)
        with open(MESSAGES, "a") as daemon:
            os.rename(MESSAGES, MESSAGES + ".1")
            daemon.write(kernel_line("Out of memory: Killed process 5000 (a)", stamp))
            daemon.flush()
            time.sleep(0.5)
            append(MESSAGES, kernel_line("Out of memory: Killed process 5001 (b)", stamp))
            time.sleep(0.5)
            daemon.write(kernel_line("Out of memory: Killed process 5002 (c)", stamp))
            daemon.flush()
        append(MESSAGES, kernel_line("Out of memory: Killed process 5003 (d)", stamp))
        lines = self.sim.wait_for(lambda ls: matches(klog_records(ls), "oom") >= 7, timeout=WAIT)
        self.assertIsNotNone(lines, agent.stderr()[-2000:])
        self.assertEqual(matches(klog_records(lines), "oom"), 7)
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        seen = self.record_time()
        self.assertEqual(seen, stamp)

        # A line of the last second that the stopped agent had not read yet (written as it
        # stopped): a restart alarms on it. It reads the file from its start again: older lines
        # raise nothing, the lines of the recorded second alarm again (a duplicate is better than a
        # loss). The record file moves past them only once their records were delivered.
        append(MESSAGES, kernel_line("Out of memory: Killed process 7000 (late)", seen))
        agent = self.start_agent(transfer_interval=1)
        stamp = self.next_second(seen)
        append(MESSAGES, kernel_line("Out of memory: Killed process 6000 (e)", stamp))
        # 5001 and 5003 again (the recorded second, in the followed file), 5000 and 5002 again
        # (the same second, in the rotated copy, which changed since the record and is read
        # first), 7000 and 6000.
        lines = self.sim.wait_for(lambda ls: matches(klog_records(ls), "oom") >= 13, timeout=WAIT)
        self.assertIsNotNone(lines, agent.stderr()[-2000:])
        deadline = time.time() + WAIT
        while self.record_time() < stamp and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.record_time(), stamp, agent.stderr()[-2000:])
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        noted = [r for r in klog_records(self.sim.received())
                 if r.get("Tags") == "type=oom" and r.get("Value", 0) == 1]
        self.assertEqual(len(noted), 13, noted)
        for r in noted[7:]:
            self.assertEqual((r["Endpoint"], r["Frequency"]), ("127.0.0.2", 1))


class KernelDeviceTest(unittest.TestCase):
    """A host without a syslog daemon: no /var/log/messages; the kernel's own log is followed.
    The device is a FIFO bound over /dev/kmsg in this mount namespace, so that the test writes
    records of the kernel facility (a program cannot)."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "agent-test-log2", "/var/log"],
                       check=True)
        cls.tmp = tempfile.mkdtemp(prefix="agent_kmsg_")
        cls.fifo = os.path.join(cls.tmp, "kmsg")
        os.mkfifo(cls.fifo, 0o600)
        subprocess.run(["mount", "--bind", cls.fifo, "/dev/kmsg"], check=True)
        # Held open for writing: the device never ends.
        cls.writer = os.open("/dev/kmsg", os.O_RDWR)
        cls.zk = ZooKeeper()
        cls.sim = UpstreamSim(cls.zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                              extra=watch_list_args(cls.tmp, [], [], RULES))

    @classmethod
    def tearDownClass(cls):
        os.close(cls.writer)
        subprocess.run(["umount", "/dev/kmsg"])
        cls.sim.stop()
        cls.zk.stop()

    def test_kernel_records_then_the_file_once_it_appears(self):
        cfg = base_config(self.tmp, zk=self.zk.connect_string)
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "alive_interval": 2})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": 1,
                                "token": "0123456789"})
        agent = Agent(["-c", write_config(self.tmp, cfg)], cwd=self.tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=WAIT),
                        agent.stderr())
        log_text = lambda: "".join(open(os.path.join(self.tmp, "log", n), errors="replace").read()
                                   for n in os.listdir(os.path.join(self.tmp, "log"))
                                   if n.startswith("agent"))
        deadline = time.time() + WAIT
        while "following the kernel's log /dev/kmsg" not in log_text() and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn("following the kernel's log /dev/kmsg since /var/log/messages does not "
                      "exist", log_text())
        usec = int(time.monotonic() * 1e6)
        records = ("3,100,%d,-;Out of memory: Killed process 1 (a)\n SUBSYSTEM=mem\n"
                   "14,101,%d,-;Out of memory: a program wrote this\n"
                   "4,102,%d,-;EXT4-fs error (device sda1): x\n"
                   "3,103,%d,-;Out of memory: Killed process 2 (b)\n") % (usec, usec, usec, usec)
        os.write(self.writer, records.encode())
        lines = self.sim.wait_for(lambda ls: matches(klog_records(ls), "oom") >= 2, timeout=WAIT)
        self.assertIsNotNone(lines, agent.stderr()[-2000:])
        # A syslog daemon starts: its file is the source from then on.
        stamp = int(time.time()) + 2
        append(MESSAGES, kernel_line("Out of memory: Killed process 3 (c)", stamp))
        lines = self.sim.wait_for(lambda ls: matches(klog_records(ls), "oom") >= 3, timeout=WAIT)
        self.assertIsNotNone(lines, agent.stderr()[-2000:])
        self.assertIn("/var/log/messages exists now: following it instead of /dev/kmsg",
                      log_text())
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        rs = klog_records(self.sim.received())
        self.assertEqual(matches(rs, "oom"), 3)
        self.assertEqual(matches(rs, "ext4"), 1)

if __name__ == "__main__":
    unittest.main()
