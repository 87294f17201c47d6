# SPDX-License-Identifier: Apache-2.0
"""The agent at its thread limit: a pids control group that lets it start no new thread."""
import concurrent.futures
import glob
import os
import signal
import tempfile
import time
import unittest
import urllib.request

from agent_harness import Agent, base_config, write_config

PIDS = "/sys/fs/cgroup/pids"


def read(path):
    with open(path) as f:
        return f.read()


@unittest.skipUnless(os.geteuid() == 0 and os.path.isdir(PIDS), "needs root and a pids controller")
class PidsLimitTest(unittest.TestCase):
    def test_no_thread_to_start_ends_nothing(self):
        tmp = tempfile.mkdtemp(prefix="agent_pids_")
        cfg = base_config(tmp)
        cfg["http"]["enabled"] = True
        cfg["interval"] = {k: 1 for k in cfg["interval"]}
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=90),
                        agent.stderr())
        group = os.path.join(PIDS, "agent-test-%d" % os.getpid())
        os.makedirs(group, exist_ok=True)
        self.addCleanup(lambda: os.path.isdir(group) and os.rmdir(group))
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(agent.proc.pid))
        self.addCleanup(self.leave, agent.proc.pid)
        # Not one task more than the agent has now: every thread start fails from here on.
        tasks = len(os.listdir("/proc/%d/task" % agent.proc.pid))
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write(str(tasks))

        url = "http://127.0.0.1:%d/api/stats" % cfg["http"]["listen_port"]

        def ask(_):
            with urllib.request.urlopen(url, timeout=30) as r:
                return r.status

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(ask, range(16)))
        self.assertEqual(statuses, [200] * 16)
        self.assertIsNone(agent.proc.poll(), agent.stderr())
        # The limit did bite: the listener answered without a worker of its own.
        deadline = time.time() + 30
        told = lambda: any("[WARN][http] no new worker:" in read(p)
                           for p in glob.glob(os.path.join(tmp, "log", "agent*.log")))
        while not told() and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(told())
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write("max")
        self.assertEqual(agent.stop(signal.SIGTERM, timeout=30), 0, agent.stderr())
        self.assertIn("[main] stopping agent ok", agent.stderr())

    def leave(self, pid):
        if os.path.exists("/proc/%d" % pid):
            with open(os.path.join(PIDS, "cgroup.procs"), "w") as f:
                f.write(str(pid))


if __name__ == "__main__":
    unittest.main()
