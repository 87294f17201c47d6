# SPDX-License-Identifier: Apache-2.0
"""The bare-metal relay, run inside a private network namespace (see baremetal_test.py) whose
loopback device holds the relay address 192.168.101.1 and a guest address 192.168.101.2."""
import http.client
import json
import os
import subprocess
import tempfile
import time
import unittest

from agent_harness import Agent, UpstreamSim, ZooKeeper, base_config, free_port, write_config

RELAY = "192.168.101.1"
GUEST = "192.168.101.2"
MONITOR = {"MonitorItems": [], "MonitorProcesses": [{"ProcessName": "nginx", "ProcessType": 1},
                                                    {"ProcessName": "redis"}],
           "MonitorPorts": [80, 6379]}
KLOG = [{"Id": 3, "Name": "oom", "Content": "Out of memory", "ModifyTime": 1700000000,
         "ShortName": "oom"}]


def ask(method, path, body=None, source=GUEST, host=RELAY, port=None):
    conn = http.client.HTTPConnection(host, port, timeout=15, source_address=(source, 0))
    try:
        conn.request(method, path, body=body,
                     headers={"Content-Type": "application/json"} if body else {})
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


class BareMetalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for a in (RELAY, GUEST):
            subprocess.run(["ip", "addr", "add", a + "/32", "dev", "lo"], check=True)
        cls.tmp = tempfile.mkdtemp(prefix="agent_bare_")
        monitor = os.path.join(cls.tmp, "monitor.json")
        klog = os.path.join(cls.tmp, "klog.json")
        with open(monitor, "w") as f:
            json.dump(MONITOR, f)
        with open(klog, "w") as f:
            json.dump(KLOG, f)
        cls.zk = ZooKeeper()
        cls.sim = UpstreamSim(cls.zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                              extra=["--monitor-file", monitor, "--klog-file", klog])
        cls.port = free_port()
        cfg = base_config(cls.tmp, zk=cls.zk.connect_string)
        cfg["heartbeat"]["ns"] = "/ns/heartbeat"
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "token": "5550001112"})
        cfg["http"] = {"enabled": True, "listen_port": cls.port}
        cls.agent = Agent(["-c", write_config(cls.tmp, cfg)], cwd=cls.tmp)
        deadline = time.time() + 90
        while time.time() < deadline:
            try:
                if ask("GET", "/host", port=cls.port)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        err = cls.agent.stderr()
        cls.tearDownClass()
        raise RuntimeError("bare-metal listener did not answer: " + err)

    @classmethod
    def tearDownClass(cls):
        cls.agent.kill()
        cls.sim.stop()
        cls.zk.stop()

    def test_host(self):
        self.assertEqual(ask("GET", "/host", port=self.port), (200, '"127.0.0.2"'))

    def test_upload_is_relayed_as_the_guest(self):
        ts = int(time.time())
        batch = {"SessionId": "guest-1", "Token": "guest-token",
                 "MetricValues": [{"Metric": "cpu.idle", "Endpoint": "guest", "Value": 9,
                                   "Timestamp": ts}]}
        status, body = ask("POST", "/upload", json.dumps(batch), port=self.port)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body),
                         {"Message": "ok", "RetCode": 0, "SessionId": "guest-1", "Total": 1})
        got = self.sim.wait_for(lambda ls: [l for l in ls if l["request"].get("SessionId")
                                            == "guest-1"])
        self.assertIsNotNone(got)
        req = [l for l in got if l["request"].get("SessionId") == "guest-1"][0]["request"]
        self.assertEqual(req["Ip"], "127.0.0.2-minihost")
        self.assertEqual(req["MetricValues"][0]["Metric"], "cpu.idle")
        # The relay's own checks: no time stamp.
        batch["MetricValues"][0]["Timestamp"] = 0
        status, body = ask("POST", "/upload", json.dumps(batch), port=self.port)
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["RetCode"], 110112)

    def test_guest_text_in_log_lines_is_capped_and_escaped(self):
        # A refused record names the batch's session in an ERROR line: 1 MiB of it (with a line
        # feed that would forge a line) leaves at most 4 KiB in the log.
        forged = "\n[INFO][main] start agent success"
        batch = {"SessionId": forged + "s" * (1 << 20), "Token": "t",
                 "MetricValues": [{"Metric": "cpu.idle", "Endpoint": "", "Value": 1,
                                   "Timestamp": 1}]}
        status, body = ask("POST", "/upload", json.dumps(batch), port=self.port)
        self.assertEqual((status, json.loads(body)["RetCode"]), (400, 110103))
        log_dir = os.path.join(self.tmp, "log")
        deadline = time.time() + 30
        line = None
        while line is None and time.time() < deadline:
            for name in os.listdir(log_dir):
                with open(os.path.join(log_dir, name), errors="replace") as f:
                    for l in f:
                        if "check data failed" in l:
                            line = l
            time.sleep(0.1)
        self.assertIsNotNone(line)
        self.assertLess(len(line), 5000)
        self.assertIn("\\n[INFO][main] start agent success", line)
        self.assertIn("...(%d bytes)" % len(batch["SessionId"]), line)

    def test_heartbeat_is_sent_as_the_guest(self):
        status, body = ask("POST", "/heartbeat", json.dumps({"Count": 7}), port=self.port)
        self.assertEqual((status, json.loads(body)), (200, {"Message": "ok", "RetCode": 0}))
        got = self.sim.wait_for(lambda ls: [l for l in ls
                                            if l["method"] == "/tessel3.RozavErovor/HeartbeatAlive"
                                            and l["request"].get("Ip") == "127.0.0.2-mini"])
        self.assertIsNotNone(got)

    def test_process_lists(self):
        status, body = ask("POST", "/process", "{}", port=self.port)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {
            "Message": "ok", "RetCode": 0, "Port": [80, 6379],
            "Process": [{"ProcessName": "nginx", "ProcessType": 1}, {"ProcessName": "redis"}]})

    def test_klog_rules(self):
        status, body = ask("POST", "/klog", "{}", port=self.port)
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual((reply["Message"], reply["RetCode"]), ("ok", 0))
        self.assertEqual(reply["DataSet"]["KlogConfs"], KLOG)

    def test_profiling_is_for_this_host_only(self):
        self.assertEqual(ask("GET", "/debug/pprof/", port=self.port), (403, "forbidden"))
        status, _ = ask("GET", "/debug/pprof/", source=RELAY, port=self.port)
        self.assertEqual(status, 200)

    def test_wildcard_address_answers_guests_with_the_relay(self):
        port = free_port()
        tmp = tempfile.mkdtemp(prefix="agent_bare_any_")
        cfg = base_config(tmp, ip="0.0.0.0", zk=self.zk.connect_string)
        cfg["heartbeat"]["ns"] = "/ns/heartbeat"
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "token": "5550001112"})
        cfg["http"] = {"enabled": True, "listen_port": port}
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=60),
                        agent.stderr())
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                if ask("GET", "/host", port=port)[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        self.assertEqual(ask("GET", "/host", port=port), (200, '"0.0.0.0"'))
        self.assertEqual(ask("GET", "/api/version", source="127.0.0.1", host="127.0.0.1",
                             port=port)[0], 200)
        self.assertIsNone(agent.proc.poll())

    def test_loopback_api_is_not_the_relay(self):
        status, _ = ask("GET", "/api/version", source="127.0.0.1", host="127.0.0.1",
                        port=self.port)
        self.assertEqual(status, 200)
        self.assertEqual(ask("GET", "/api/version", port=self.port)[0], 404)


if __name__ == "__main__":
    unittest.main()
