"""The agent with a real ZooKeeper and the stand-in upstream registered in it."""
import glob
import os
import signal
import tempfile
import unittest

from agent_harness import Agent, UpstreamSim, ZooKeeper, base_config, write_config


class UpstreamTest(unittest.TestCase):
    def setUp(self):
        self.zk = ZooKeeper()
        self.addCleanup(self.zk.stop)
        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(self.sim.stop)

    def test_version_report_and_alive_signals_reach_the_heartbeat_service(self):
        tmp = tempfile.mkdtemp(prefix="agent_up_")
        cfg = base_config(tmp, zk=self.zk.connect_string)
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "alive_interval": 1, "timeout": 5})
        cfg["transfer"].update({"ns": "/ns/transfer", "token": "0123456789"})
        cfg["log"]["loglevel"] = "DEBUG"
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=30),
                        agent.stderr())

        def alive_counts(lines):
            return [l["request"].get("Count") for l in lines
                    if l["method"] == "/tessel3.RozavErovor/HeartbeatAlive"]

        lines = self.sim.wait_for(lambda ls: len(alive_counts(ls)) >= 2)
        self.assertIsNotNone(lines, self.sim.received())
        self.assertEqual(alive_counts(lines)[:2], [1, 2])
        versions = [l["request"] for l in lines if l["method"] == "/tessel3.RozavErovor/ReportVersion"]
        self.assertEqual(len(versions), 1, versions)  # reported once, then never again
        self.assertEqual(versions[0]["Version"], "2.4.1")
        self.assertEqual(versions[0]["Ip"], "127.0.0.2")
        self.assertEqual(len(versions[0]["SessionId"]), 36)

        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        log = "".join(open(p).read() for p in glob.glob(os.path.join(tmp, "log", "agent*.log")))
        self.assertIn("[INFO][cron][UpdateHeartbeatAlive] Count 1 alive signal got response", log)
        self.assertIn("[DEBUG][update_names]name container info:", log)
        self.assertNotIn("0123456789", log)
        # Found through ZooKeeper: no connection timeout at start-up.
        self.assertNotIn("timeout 10s", log)


if __name__ == "__main__":
    unittest.main()
