# SPDX-License-Identifier: Apache-2.0
"""The agent while its own log cannot be written: the log file is a FIFO that the test opens and
never reads, so once its 64 KiB buffer is full every write to it blocks, as on a hung disk."""
import fcntl
import os
import signal
import struct
import tempfile
import termios
import time
import unittest

from agent_harness import Agent, UpstreamSim, ZooKeeper, base_config, write_config


def pending_bytes(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class HeldLogTest(unittest.TestCase):
    def setUp(self):
        self.zk = ZooKeeper()
        self.addCleanup(self.zk.stop)
        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(self.sim.stop)
        self.tmp = tempfile.mkdtemp(prefix="agent_stall_")

    def test_a_held_log_holds_no_sample_no_heartbeat_and_no_stop(self):
        logdir = os.path.join(self.tmp, "log")
        os.makedirs(logdir)
        # The file the logger opens first: today's, index 0.
        fifo = os.path.join(logdir, "agent%s0.log" % time.strftime("%Y%m%d"))
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        cfg = base_config(self.tmp, zk=self.zk.connect_string)
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "alive_interval": 1, "timeout": 3})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "token": "0123456789"})
        cfg["interval"]["load"] = 1
        cfg["log"]["loglevel"] = "DEBUG"
        cfg["package"].update({"size": 3, "frequency": 1})
        agent = Agent(["-c", write_config(self.tmp, cfg)], cwd=self.tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=30),
                        agent.stderr())

        # Wait until the FIFO is full: from then on the log's writer is held in write().
        deadline = time.time() + 60
        while pending_bytes(reader) < 65536 - 4096 and time.time() < deadline:
            time.sleep(0.1)
        self.assertGreaterEqual(pending_bytes(reader), 65536 - 4096, "the log never filled")
        held = time.time()

        def load_seconds(lines):
            return sorted({m["Timestamp"] for l in lines if l["method"] == "/tessel3.Transfer/Update"
                           for m in l["request"].get("MetricValues", [])
                           if m.get("Metric") == "sys.host.loadavg1min" and m["Timestamp"] > held})

        def alive(lines):
            return [l for l in lines if l["method"] == "/tessel3.RozavErovor/HeartbeatAlive"]

        lines = self.sim.wait_for(lambda ls: len(load_seconds(ls)) >= 15, timeout=60)
        self.assertIsNotNone(lines, "samples stopped while the log was held")
        seconds = load_seconds(lines)
        gaps = [b - a for a, b in zip(seconds, seconds[1:])]
        self.assertLessEqual(max(gaps), 2, seconds)
        before = len(alive(self.sim.received()))
        self.assertIsNotNone(self.sim.wait_for(lambda ls: len(alive(ls)) >= before + 3, timeout=30),
                             "heartbeats stopped while the log was held")

        # The stop ends although its own log lines cannot be written.
        self.assertEqual(agent.stop(signal.SIGTERM, timeout=30), 0, agent.stderr())
        self.assertIn("[main] stopping agent ok", agent.stderr())


if __name__ == "__main__":
    unittest.main()
