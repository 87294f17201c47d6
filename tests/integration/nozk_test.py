# SPDX-License-Identifier: Apache-2.0
"""Start-up with every ZooKeeper server down: the agent starts as usual and begins delivering
within one name-service refresh of the ensemble coming back (the refresh period is shortened to
5 s for the test through AGENT_NS_REFRESH_SECONDS)."""
import glob
import os
import tempfile
import time
import unittest

from agent_harness import Agent, UpstreamSim, ZooKeeperEnsemble, base_config, write_config

REFRESH = 5


def loadavg_records(lines):
    return [m for l in lines if l["method"] == "/tessel3.Transfer/Update" and "status" not in l
            for m in l["request"].get("MetricValues", []) if m["Metric"] == "sys.host.loadavg1min"]


class NoZooKeeperAtStartTest(unittest.TestCase):
    def test_delivery_begins_within_one_refresh_of_the_ensemble_returning(self):
        tmp = tempfile.mkdtemp(prefix="agent_nozk_")
        zk = ZooKeeperEnsemble(3)
        self.addCleanup(zk.stop)
        sim = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(sim.stop)
        zk.stop()
        cfg = base_config(tmp, zk=zk.connect_string)
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": 1,
                                "token": "0123456789"})
        cfg["interval"] = {k: 1 for k in cfg["interval"]}
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp,
                      env={"AGENT_NS_REFRESH_SECONDS": str(REFRESH)})
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=90),
                        agent.stderr()[-2000:])
        logs = glob.glob(os.path.join(tmp, "log", "agent*.log"))
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0]) as f:
            self.assertIn("[update_names]fetch node name error", f.read())
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(loadavg_records(sim.received()), [])

        back = time.time()
        for i in range(3):
            zk.start(i, wait=False)
        for i in range(3):
            self.assertTrue(zk.wait_serving(i, 60))
        # The stand-in registers again once its old session is gone; from then on the next
        # refresh finds it.
        lines = sim.wait_for(lambda ls: loadavg_records(ls), timeout=60)
        self.assertIsNotNone(lines, agent.stderr()[-2000:])
        served = time.time()
        # Within one refresh of the stand-in's registration, which itself follows the ensemble
        # (session expiry of at most 10 s, then its retry).
        self.assertLess(served - back, REFRESH + 25, "delivery began %.1f s after ZooKeeper came back"
                        % (served - back))


if __name__ == "__main__":
    unittest.main()
