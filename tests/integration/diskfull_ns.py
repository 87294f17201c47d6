# SPDX-License-Identifier: Apache-2.0
"""Full disks, run as root inside a private mount namespace (see diskfull_test.py): the spool
directory and the log directory are small tmpfs mounts that the test fills up and frees again.
The agent keeps running, says what it could not store, and what it stored before stays readable
and is delivered."""
import json
import os
import subprocess
import tempfile
import time
import unittest

from agent_harness import Agent, UpstreamSim, ZooKeeper, base_config, write_config

UPDATE = "/tessel3.Transfer/Update"


def fill(directory, name="filler"):
    """Writes zeros into `directory` until its file system is full."""
    path = os.path.join(directory, name)
    chunk = b"\0" * 4096
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(chunk)
        except OSError:
            pass
    return path


def keys(lines):
    return {(m["Metric"], m.get("Tags", ""), m["Timestamp"]) for l in lines
            if l["method"] == UPDATE and "status" not in l
            for m in l["request"].get("MetricValues", [])}


def log_text(logdir):
    out = ""
    for name in sorted(os.listdir(logdir)):
        if name.endswith(".log"):
            with open(os.path.join(logdir, name), errors="replace") as f:
                out += f.read()
    return out


class DiskFullTest(unittest.TestCase):
    def test_full_spool_and_log_directories(self):
        tmp = tempfile.mkdtemp(prefix="agent_disk_")
        spool = os.path.join(tmp, "spool")
        logdir = os.path.join(tmp, "log")
        for d in (spool, logdir):
            os.makedirs(d)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "agent-test-disk", d],
                           check=True)
        zk = ZooKeeper()
        self.addCleanup(zk.stop)
        # Transfer refuses every batch, so batches go to the spool.
        failing = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                              extra=["--fail-next", "1000000000", "--fail-method", UPDATE])
        cfg = base_config(tmp, zk=zk.connect_string)
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": 1,
                                "timeout": 1, "token": "0123456789"})
        cfg["interval"] = {k: 1 for k in cfg["interval"]}
        cfg["package"].update({"size": 50, "frequency": 1})
        cfg["resend"].update({"splittime": 3})
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=60),
                        agent.stderr()[-2000:])

        # The first spooled batch, then a full spool file system.
        deadline = time.time() + 90
        while time.time() < deadline and not any(n.isdigit() for n in os.listdir(spool)):
            time.sleep(0.2)
        stored = [n for n in os.listdir(spool) if n.isdigit()]
        self.assertTrue(stored, "nothing was spooled")
        filler = fill(spool)
        # What is already in the spool, as it stands once the file system is full.
        before = set()
        for name in stored:
            with open(os.path.join(spool, name)) as f:
                for line in f.read().splitlines():
                    m = json.loads(line)
                    before.add((m["Metric"], m.get("Tags", ""), m["Timestamp"]))
        self.assertTrue(before)
        deadline = time.time() + 120
        while time.time() < deadline and "records not stored in" not in log_text(logdir):
            time.sleep(0.5)
        self.assertIn("records not stored in", log_text(logdir))
        self.assertIsNone(agent.proc.poll())

        # Room again and Transfer back: what was stored before the disk filled is delivered.
        os.unlink(filler)
        failing.stop()
        sim = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(sim.stop)
        got = sim.wait_for(lambda ls: before <= keys(ls), timeout=150)
        self.assertIsNotNone(got, "missing: %d of %d" % (len(before - keys(sim.received())),
                                                        len(before)))

        # A full log directory: the agent goes on collecting and delivering.
        fill(logdir)
        full_at = time.time()
        got = sim.wait_for(lambda ls: any(k[2] > full_at + 2 for k in keys(ls)), timeout=30)
        self.assertIsNotNone(got)
        self.assertIsNone(agent.proc.poll(), agent.stderr()[-2000:])


if __name__ == "__main__":
    unittest.main()
