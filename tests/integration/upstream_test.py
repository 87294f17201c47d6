# SPDX-License-Identifier: Apache-2.0
"""The agent with a real ZooKeeper and the stand-in upstream registered in it."""
import glob
import json
import os
import re
import signal
import tempfile
import time
import unittest
import urllib.request

from agent_harness import (Agent, UpstreamSim, ZooKeeper, base_config, free_port, wait_until,
                           write_config)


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


class PipelineTest(unittest.TestCase):
    """Records collected by the agent travel to the upstream; what is pending at a stop is
    spooled and delivered by the next run."""

    def setUp(self):
        self.zk = ZooKeeper()
        self.addCleanup(self.zk.stop)
        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(self.sim.stop)
        self.tmp = tempfile.mkdtemp(prefix="agent_pipe_")

    def config(self, **package):
        cfg = base_config(self.tmp, zk=self.zk.connect_string)
        cfg["heartbeat"]["ns"] = "/ns/heartbeat"
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "token": "0123456789"})
        cfg["interval"]["load"] = 1
        cfg["package"].update(package)
        cfg["resend"].update({"splittime": 1, "retentiontime": 3600})
        return write_config(self.tmp, cfg)

    def load_records(self, lines):
        return [m for l in lines if l["method"] == "/tessel3.Transfer/Update"
                for m in l["request"].get("MetricValues", [])
                if m.get("Metric", "").startswith("sys.host.loadavg")]

    def test_records_reach_the_upstream(self):
        agent = Agent(["-c", self.config(size=3, frequency=1)], cwd=self.tmp)
        self.addCleanup(agent.kill)
        lines = self.sim.wait_for(lambda ls: len(self.load_records(ls)) >= 6, timeout=30)
        self.assertIsNotNone(lines, agent.stderr())
        records = self.load_records(lines)
        self.assertEqual([r["Metric"] for r in records[:3]],
                         ["sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min"])
        for r in records:
            self.assertEqual(r["Endpoint"], "127.0.0.2")
            self.assertEqual(r["Frequency"], 1)
            self.assertEqual(r["MetricType"], "gauge")
        self.assertEqual(agent.stop(signal.SIGTERM), 0)

    def test_stop_during_a_failing_send_loses_no_record(self):
        # Transfer refuses every call; a batch of two load passes fails its first two attempts
        # and the agent waits (up to 29 s) before the third when the stop signal comes.
        self.sim.stop()
        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                               extra=["--fail-next", "1000000"])
        self.addCleanup(self.sim.stop)
        path = self.config(size=6, frequency=3600)
        agent = Agent(["-c", path], cwd=self.tmp)
        self.addCleanup(agent.kill)
        failed = lambda ls: [l for l in ls if l["method"] == "/tessel3.Transfer/Update"
                             and l.get("status") == "UNAVAILABLE"]
        self.assertIsNotNone(self.sim.wait_for(lambda ls: len(failed(ls)) >= 2, timeout=60),
                             agent.stderr())
        signalled = time.time()
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=20), 0, agent.stderr())
        # No third attempt waited for: the stop took the batch at once (a call on the wire may
        # take its 3-second deadline).
        self.assertLess(time.time() - signalled, 8)
        in_flight = [m for l in failed(self.sim.received())
                     for m in l["request"].get("MetricValues", [])]
        self.assertGreaterEqual(len(in_flight), 6)
        first = min(m["Timestamp"] for m in in_flight)
        self.sim.stop()

        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(self.sim.stop)
        restarted = time.time()
        again = Agent(["-c", path], cwd=self.tmp)
        self.addCleanup(again.kill)
        key = lambda r: (r["Metric"], r["Timestamp"], r["Value"])
        want = {key(m) for m in in_flight}
        lines = self.sim.wait_for(
            lambda ls: want <= {key(r) for r in self.load_records(ls)}, timeout=60)
        self.assertIsNotNone(lines, again.stderr())
        # Every one-second load pass of the first run, from the first batch up to the signal,
        # arrives: the batch in flight and everything queued behind it.
        spool = os.path.join(self.tmp, "spool")
        self.assertIsNotNone(self.sim.wait_for(lambda ls: not os.listdir(spool), timeout=60))
        before = [r for r in self.load_records(self.sim.received())
                  if r["Metric"] == "sys.host.loadavg1min" and r["Timestamp"] < restarted - 1]
        self.assertGreaterEqual(len(before), int(signalled) - first - 1,
                                (first, signalled, sorted(r["Timestamp"] for r in before)))
        self.assertTrue(again.wait_for_stdout("[main] start agent success", timeout=30))
        self.assertEqual(again.stop(signal.SIGTERM), 0)

    def test_delivery_health_is_readable(self):
        # Transfer refuses every call: batches go to the spool; then it takes them.
        self.sim.stop()
        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                               extra=["--fail-next", "1000000"])
        self.addCleanup(self.sim.stop)
        port = free_port()
        with open(self.config(size=3, frequency=1)) as f:
            cfg = json.load(f)
        cfg["http"] = {"enabled": True, "listen_port": port}
        agent = Agent(["-c", write_config(self.tmp, cfg)], cwd=self.tmp)
        self.addCleanup(agent.kill)
        base = "http://127.0.0.1:%d" % port
        spool = os.path.join(self.tmp, "spool")

        def delivery():
            with urllib.request.urlopen(base + "/api/stats", timeout=10) as r:
                data = json.load(r)["delivery"]
            return {k.split("{")[0][len("tessel3."):]: v for k, v in data.items()}

        def metrics():
            with urllib.request.urlopen(base + "/api/metrics", timeout=10) as r:
                text = r.read().decode()
            return {l.rsplit(" ", 1)[0]: float(l.rsplit(" ", 1)[1])
                    for l in text.splitlines() if l and not l.startswith("#")}

        def log():
            text = ""
            for path in glob.glob(os.path.join(self.tmp, "log", "*.log")):
                with open(path) as f:
                    text += f.read()
            return text

        self.assertTrue(wait_until(lambda: agent.proc.poll() is None and self.up(base), 60),
                        agent.stderr())
        self.assertTrue(wait_until(lambda: delivery()["spool.files"] >= 1, 120, every=0.5),
                        (delivery(), agent.stderr()))
        d = delivery()
        self.assertGreaterEqual(d["sends.failed"], 1)
        self.assertEqual((d["sends.ok"], d["last.send.ok.time"]), (0, 0))
        self.assertGreater(d["spool.bytes"], 0)
        self.assertGreaterEqual(d["spool.oldest.age.seconds"], 0)
        self.assertIn("send.queue.length", d)
        m = metrics()
        self.assertGreaterEqual(m['agent_spool_files{destination="main"}'], 1)
        self.assertGreaterEqual(m['agent_sends_total{destination="main",outcome="failed"}'], 1)
        self.assertEqual(m['agent_collector_success{collector="LoadAvgMetrics"}'], 1)
        self.assertIn('agent_collector_duration_seconds{collector="LoadAvgMetrics"}', m)
        self.assertIn("agent_send_queue_records", m)
        self.assertNotIn('agent_last_send_success_timestamp_seconds{destination="main"}', m)
        begun = "[INFO][cache][Spool] spooling to " + spool + " begins: "
        self.assertEqual(log().count(begun), 1, log()[-3000:])

        self.sim.stop()
        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(self.sim.stop)
        ended = "[INFO][cache][Spool] the spool " + spool + " is empty again: "
        self.assertTrue(wait_until(lambda: ended in log(), 180, every=0.5), log()[-3000:])
        counts = re.search(re.escape(ended) + r"(\d+) records written and (\d+) resent since "
                           r"spooling began\n", log())
        self.assertIsNotNone(counts, log()[-3000:])
        self.assertGreater(int(counts.group(1)), 0)
        self.assertGreater(int(counts.group(2)), 0)
        self.assertTrue(wait_until(lambda: delivery()["sends.ok"] >= 1, 60, every=0.5))
        self.assertGreater(delivery()["last.send.ok.time"], 0)
        self.assertIn('agent_last_send_success_timestamp_seconds{destination="main"}', metrics())
        self.assertEqual(agent.stop(signal.SIGTERM), 0)

    def up(self, base):
        try:
            with urllib.request.urlopen(base + "/api/version", timeout=5):
                return True
        except OSError:
            return False

    def test_pending_records_are_spooled_at_stop_and_sent_after_restart(self):
        # A large batch and a slow timer keep the records in the agent until it stops.
        path = self.config(size=100000, frequency=3600)
        agent = Agent(["-c", path], cwd=self.tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=30))
        time.sleep(3.5)  # a few one-second collection passes
        self.assertEqual(self.load_records(self.sim.received()), [])
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        spool = os.path.join(self.tmp, "spool")
        files = os.listdir(spool)
        self.assertEqual(len(files), 1, files)
        self.assertRegex(files[0], r"^\d{10}$")
        with open(os.path.join(spool, files[0])) as f:
            spooled = [json.loads(line) for line in f]
        self.assertGreaterEqual(len(spooled), 3)
        for r in spooled:
            self.assertTrue(r["Metric"].startswith("sys.host.loadavg"), r)
            self.assertEqual((r["Endpoint"], r["Frequency"], r["MetricType"]),
                             ("127.0.0.2", 1, "gauge"))

        again = Agent(["-c", path], cwd=self.tmp)
        self.addCleanup(again.kill)
        lines = self.sim.wait_for(
            lambda ls: len(self.load_records(ls)) >= len(spooled), timeout=30)
        self.assertIsNotNone(lines, again.stderr())
        delivered = self.load_records(lines)
        key = lambda r: (r["Metric"], r["Timestamp"])
        self.assertTrue({key(r) for r in spooled} <= {key(r) for r in delivered})
        self.assertTrue(self.sim.wait_for(lambda ls: not os.listdir(spool), timeout=30) is not None)
        # A stop signal is only handled once start-up is complete.
        self.assertTrue(again.wait_for_stdout("[main] start agent success", timeout=30))
        self.assertEqual(again.stop(signal.SIGTERM), 0)
