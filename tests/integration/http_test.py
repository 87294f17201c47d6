# SPDX-License-Identifier: Apache-2.0
"""The local HTTP interface of a running agent: real ZooKeeper, the stand-in upstream (a main and a
gray Transfer deployment), requests over loopback."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from agent_harness import (AGENT_BIN, Agent, UpstreamSim, ZooKeeper, base_config, free_port,
                           run, wait_until, write_config)

TOKEN = "4817290365"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def request(url, body=None, method=None, timeout=15):
    """(status, body text, headers) of one request; HTTP errors are answers too."""
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), e.headers


def log_text(tmp):
    out = ""
    logdir = os.path.join(tmp, "log")
    for name in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
        with open(os.path.join(logdir, name), errors="replace") as f:
            out += f.read()
    return out


def records(lines, method, metric_prefix):
    return [(l["request"], m) for l in lines if l["method"] == method
            for m in l["request"].get("MetricValues", [])
            if m.get("Metric", "").startswith(metric_prefix)]


class HttpTest(unittest.TestCase):
    """One agent with the interface on, shared by the cases (each uses its own metric names)."""

    @classmethod
    def setUpClass(cls):
        cls.zk = ZooKeeper()
        cls.sim = UpstreamSim(cls.zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        cls.gray = UpstreamSim(cls.zk.connect_string, "/ns/gray", "/ns/heartbeat-unused")
        cls.tmp = tempfile.mkdtemp(prefix="agent_http_")
        cls.port = free_port()
        cfg = base_config(cls.tmp, zk=cls.zk.connect_string)
        cfg["heartbeat"]["ns"] = "/ns/heartbeat"
        cfg["transfer"].update({"ns": "/ns/transfer", "gray": "/ns/gray", "enabled": True,
                                "token": TOKEN})
        cfg["http"] = {"enabled": True, "listen_port": cls.port}
        cls.cfg = cfg
        cls.path = write_config(cls.tmp, cfg)
        cls.agent = Agent(["-c", cls.path], cwd=cls.tmp)
        cls.base = "http://127.0.0.1:%d" % cls.port
        started = cls.agent.wait_for_stdout("[main] start agent success", timeout=60)
        up = started and wait_until(lambda: cls.try_get("/api/version"), timeout=20)
        if not up:
            err = cls.agent.stderr()
            cls.tearDownClass()
            raise RuntimeError("agent did not serve: " + err)

    @classmethod
    def try_get(cls, path):
        try:
            return request(cls.base + path, timeout=2)[0] == 200
        except OSError:
            return False

    @classmethod
    def tearDownClass(cls):
        cls.agent.kill()
        cls.sim.stop()
        cls.gray.stop()
        cls.zk.stop()

    def post(self, path, body):
        return request(self.base + path, body)

    def logged(self, text, times=None):
        """Waits for the log (written by the agent's own thread) to hold `text`, exactly
        `times` times when given; the log's text then, or an assertion failure."""
        def holds():
            t = log_text(self.tmp)
            return t if (text in t if times is None else t.count(text) == times) else ""

        seen = wait_until(holds)
        self.assertTrue(seen, "%r not logged%s" % (text, "" if times is None else
                                                  " %d times" % times))
        return seen

    def test_both_listeners_answer_and_the_bare_metal_failure_is_only_logged(self):
        self.assertIn("[INFO][http][StartHttp] http listening 127.0.0.2:%d 127.0.0.1:%d"
                      % (self.port, self.port), self.agent.stderr())
        bodies = []
        for host in ("127.0.0.2", "127.0.0.1"):
            status, body, headers = request("http://%s:%d/api/version" % (host, self.port))
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
            bodies.append(json.loads(body))
        self.assertEqual(bodies[0], bodies[1])
        self.assertEqual(bodies[0]["status"], "running")
        self.assertRegex(bodies[0]["commitNo"], "^[0-9a-f]{40}$")
        # This host does not own the bare-metal address: told at INFO (most hosts have no guests),
        # and nothing else happens.
        bare = "192.168.101.1:%d" % self.port
        text = wait_until(lambda: "for BareMetal failed" in log_text(self.tmp)
                          and log_text(self.tmp))
        self.assertIsNotNone(text)
        self.assertIn("[INFO][http][startHttp4BareMetal] http server listen %s failed, err: "
                      "listen tcp %s: bind: cannot assign requested address" % (bare, bare), text)
        self.assertIn("[INFO][http][StartHttp] listen address: %s for BareMetal failed, err: "
                      "listen tcp %s: bind: cannot assign requested address" % (bare, bare), text)
        self.assertNotIn("[ERROR][http][startHttp4BareMetal]", text)
        self.assertNotIn("[ERROR][http][StartHttp] listen address", text)
        self.assertIsNone(self.agent.proc.poll())

    def test_upload_mode_reaches_the_running_agent(self):
        ts = int(time.time())
        data = json.dumps([{"Metric": "cli.push.value", "Endpoint": "cli-host", "Value": 42.5,
                            "Timestamp": ts, "MetricType": "gauge", "Frequency": 60}])
        res = run(["-c", self.path, "-u", "-d", data])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("success", res.stdout)
        got = self.sim.wait_for(
            lambda ls: records(ls, "/tessel3.Transfer/Update", "cli.push."))
        self.assertIsNotNone(got)
        req, m = records(got, "/tessel3.Transfer/Update", "cli.push.")[0]
        self.assertEqual((m["Endpoint"], m["Value"], m["Timestamp"]), ("cli-host", 42.5, ts))
        self.assertEqual(req["Ip"], "127.0.0.2")

    def test_hundred_records_arrive_in_order_and_the_gray_deployment_gets_its_copy(self):
        ts = int(time.time())
        batch = [{"Metric": "push.order.n%d" % i, "Endpoint": "web%d" % (i % 3), "Value": i,
                  "Tags": "i=%d" % i, "Timestamp": ts, "MetricType": "gauge", "Frequency": 10}
                 for i in range(100)]
        status, body, headers = self.post("/api/update", json.dumps(batch))
        self.assertEqual((status, body), (200, "success"))
        self.assertTrue(headers["Content-Type"].startswith("text/plain"))
        for sim in (self.sim, self.gray):
            got = sim.wait_for(
                lambda ls: len(records(ls, "/tessel3.Transfer/Update", "push.order.")) >= 100)
            self.assertIsNotNone(got)
            recs = records(got, "/tessel3.Transfer/Update", "push.order.")
            self.assertEqual(len(recs), 100)
            self.assertEqual([m["Metric"] for _, m in recs], [b["Metric"] for b in batch])
            self.assertEqual([m.get("Value", 0) for _, m in recs], list(range(100)))
            self.assertEqual({r["Ip"] for r, _ in recs}, {"127.0.0.2"})

    def test_text_records_go_through_string_update_and_not_to_gray(self):
        ts = int(time.time())
        status, body, _ = self.post("/api/update", json.dumps(
            [{"Metric": "push.text.state", "Endpoint": "web1", "Value": "degraded",
              "Timestamp": ts}]))
        self.assertEqual((status, body), (200, "success"))
        got = self.sim.wait_for(
            lambda ls: records(ls, "/tessel3.Transfer/StringUpdate", "push.text."))
        self.assertIsNotNone(got)
        _, m = records(got, "/tessel3.Transfer/StringUpdate", "push.text.")[0]
        self.assertEqual((m["Value"], m["Timestamp"]), ("degraded", ts))
        self.assertEqual(records(self.gray.received(), "/tessel3.Transfer/StringUpdate", ""), [])

    def test_bad_pushes_get_their_replies_and_nothing_is_forwarded(self):
        rec = {"Metric": "push.bad.x", "Endpoint": "e", "Timestamp": int(time.time())}
        cases = [
            ("/api/update", [dict(rec, Value=1), dict(rec, Value="1")], 400,
             "value type is not unique,valid is float64 or string"),
            ("/api/update", [dict(rec, Value=True)], 400, "value type is not float64 or string"),
            ("/api/update", [dict(rec, Endpoint="", Value=1)], 400,
             "metric and endpoint is null"),
            ("/api/upload", {"SessionId": "s1", "Token": "t",
                             "MetricValues": [dict(rec, Metric="push.bad", Value=1)]}, 400,
             {"Message": "metric invalid", "RetCode": 110111, "SessionId": "s1", "Total": 1}),
            ("/api/upload", "{not json", 400,
             {"Message": "Invalid data Format", "RetCode": 110102}),
        ]
        for path, body, want_status, want in cases:
            with self.subTest(path=path, body=body):
                text = body if isinstance(body, str) else json.dumps(body)
                status, reply, _ = self.post(path, text)
                self.assertEqual(status, want_status)
                if isinstance(want, dict):
                    self.assertEqual(json.loads(reply), want)
                else:
                    self.assertEqual(reply, want)
        # A good push after them arrives, and nothing of the bad ones did.
        self.assertEqual(self.post("/api/update", json.dumps(
            [dict(rec, Metric="push.good.after", Value=1)]))[1], "success")
        got = self.sim.wait_for(lambda ls: records(ls, "/tessel3.Transfer/Update", "push.good."))
        self.assertIsNotNone(got)
        for method in ("/tessel3.Transfer/Update", "/tessel3.Transfer/StringUpdate"):
            self.assertEqual(records(got, method, "push.bad"), [])

    def test_upload_relays_a_whole_batch(self):
        ts = int(time.time())
        batch = {"SessionId": "batch-7", "Token": "client-token-1",
                 "MetricValues": [{"Metric": "push.upload.total", "Endpoint": "web1", "Value": 5,
                                   "Timestamp": ts, "Tags": "a=b"}]}
        status, reply, headers = self.post("/api/upload", json.dumps(batch))
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(json.loads(reply), {"Message": "ok", "RetCode": 0,
                                             "SessionId": "batch-7", "Total": 1})
        for sim in (self.sim, self.gray):
            got = sim.wait_for(lambda ls: records(ls, "/tessel3.Transfer/Update", "push.upload."))
            self.assertIsNotNone(got)
            req, _ = records(got, "/tessel3.Transfer/Update", "push.upload.")[0]
            self.assertEqual((req["SessionId"], req["Ip"]), ("batch-7", "127.0.0.2"))
        self.assertNotIn("client-token-1", log_text(self.tmp))
        self.assertNotIn(TOKEN, log_text(self.tmp))

    def test_stats_and_metrics(self):
        status, body, _ = self.post("/api/upload", "{broken")
        self.assertEqual(status, 400)
        status, body, _ = request(self.base + "/api/stats")
        self.assertEqual(status, 200)
        stats = json.loads(body)
        key = "tessel3.thirdpart.failed.req{module=agent,type=gauge,interface=Update,protocol=grpc}"
        self.assertGreaterEqual(stats["thirdpart"][key], 1)
        self.assertGreater(stats["proc"]["tessel3.collect.memUsage(m){module=agent,type=gauge,"
                                         "interface=Update,protocol=grpc}"], 0)
        status, body, headers = request(self.base + "/api/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        res = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)

    def test_reload(self):
        # A changed log level takes effect: debug lines of the Transfer client appear.
        cfg = json.loads(json.dumps(self.cfg))
        cfg["log"]["loglevel"] = "DEBUG"
        try:
            write_config(self.tmp, cfg)
            self.assertEqual(request(self.base + "/api/reload")[:2], (200, "ok"))
            self.logged("reload config,set the loglevel to DEBUG")
            self.assertEqual(self.post("/api/update", json.dumps(
                [{"Metric": "push.reload.x", "Endpoint": "e", "Value": 1}]))[1], "success")
            self.assertTrue(wait_until(
                lambda: "[DEBUG][grpc][Update] request to transfer" in log_text(self.tmp)))

            # A broken file: 500 with the error line, the agent keeps running as it was.
            with open(self.path, "w") as f:
                f.write('{"ip": "127.0.0.9", ')
            status, body, _ = request(self.base + "/api/reload")
            self.assertEqual(status, 500)
            self.assertIn("parse config file", body)
            self.assertIn(body.strip(), self.agent.stderr())
            status, body, _ = request(self.base + "/api/config")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["ip"], "127.0.0.2")
            self.assertIsNone(self.agent.proc.poll())
            # The line went to the log with one level tag.
            self.assertNotIn("[ERROR][ERROR]",
                             self.logged("[ERROR][config][LoadConfig] parse config file"))
            # A value of the wrong type is told by its kind: the token stays secret.
            bad = json.loads(json.dumps(self.cfg))
            bad["transfer"]["token"] = 987654321012345
            write_config(self.tmp, bad)
            status, body, _ = request(self.base + "/api/reload")
            self.assertEqual(status, 500)
            self.assertIn('cannot unmarshal number into field "transfer.token"', body)
            logged = self.logged('cannot unmarshal number into field "transfer.token"')
            for text in (body, self.agent.stderr(), logged):
                self.assertNotIn("987654321012345", text)
            # A log directory that cannot be made: refused whole, nothing of the file applied.
            blocker = os.path.join(self.tmp, "not-a-dir")
            with open(blocker, "w") as f:
                f.write("x")
            half = json.loads(json.dumps(self.cfg))
            half["log"]["logdir"] = os.path.join(blocker, "log")
            half["interval"]["cpu"] = 7
            write_config(self.tmp, half)
            status, body, _ = request(self.base + "/api/reload")
            self.assertEqual(status, 500)
            self.assertTrue(body.startswith("Init Logger fail: "), body)
            shown = json.loads(request(self.base + "/api/config")[1])
            self.assertEqual(shown["log"]["logdir"], self.cfg["log"]["logdir"])
            self.assertEqual(shown["interval"]["cpu"], self.cfg["interval"]["cpu"])
            self.logged("[ERROR]Init Logger fail: ")
            # Keys only a start reads: published as the file says, and named in the reply and
            # the log; the others of the same file apply at once.
            later = json.loads(json.dumps(self.cfg))
            later["interval"]["cpu"] = 7
            later["interval"]["load"] = 9
            later["http"]["listen_port"] = self.cfg["http"]["listen_port"] + 1
            later["package"]["size"] = self.cfg["package"]["size"] + 1
            later["package"]["queuelenn"] = 1
            write_config(self.tmp, later)
            want = ("reload applied; takes effect after a restart: interval.cpu, interval.load, "
                    "http.listen_port")
            self.assertEqual(request(self.base + "/api/reload")[:2], (200, want))
            self.logged("[WARN][http][router] " + want + "\n")
            # An unknown key is told at every load of the file.
            typo = ('[WARN][config][LoadConfig] unknown key "package.queuelenn" is ignored; the '
                    'closest known key is "package.queuelen"\n')
            self.logged(typo, times=1)
            shown = json.loads(request(self.base + "/api/config")[1])
            self.assertEqual((shown["interval"]["cpu"], shown["package"]["size"]),
                             (7, self.cfg["package"]["size"] + 1))
            # The same file again changes nothing more.
            self.assertEqual(request(self.base + "/api/reload")[:2], (200, "ok"))
            self.logged(typo, times=2)
            # A missing file too.
            os.unlink(self.path)
            self.assertEqual(request(self.base + "/api/reload")[0], 500)
            self.assertIsNone(self.agent.proc.poll())
        finally:
            write_config(self.tmp, self.cfg)
            self.assertEqual(request(self.base + "/api/reload")[0], 200)

    def test_prometheus_scrapes_the_metrics_route(self):
        prom_dir = tempfile.mkdtemp(prefix="agent_prom_")
        self.addCleanup(shutil.rmtree, prom_dir, True)
        prom_port = free_port()
        # The example the package ships, with this agent's port and a 1 s scrape.
        with open(os.path.join(SOURCE_DIR, "packaging", "prometheus.yml")) as f:
            example = f.read()
        for old, new in (("'127.0.0.1:1988'", "'127.0.0.1:%d'" % self.port),
                         ("scrape_interval: 15s", "scrape_interval: 1s"),
                         ("scrape_timeout: 10s", "scrape_timeout: 1s")):
            self.assertIn(old, example)
            example = example.replace(old, new)
        with open(os.path.join(prom_dir, "prometheus.yml"), "w") as f:
            f.write(example)
        with open(os.path.join(prom_dir, "out"), "w") as out:
            prom = subprocess.Popen(
                ["prometheus", "--config.file=" + os.path.join(prom_dir, "prometheus.yml"),
                 "--storage.tsdb.path=" + os.path.join(prom_dir, "data"),
                 "--web.listen-address=127.0.0.1:%d" % prom_port],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (prom.terminate(), prom.wait(timeout=30)))

        def query(q):
            try:
                url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (
                    prom_port, urllib.request.quote(q))
                status, body, _ = request(url, timeout=3)
                result = json.loads(body)["data"]["result"] if status == 200 else []
                return result
            except (OSError, ValueError, KeyError):
                return []

        up = wait_until(lambda: [r for r in query('up{job="agent"}') if r["value"][1] == "1"],
                        timeout=60)
        with open(os.path.join(prom_dir, "out")) as f:
            self.assertTrue(up, f.read()[-3000:])
        resident = wait_until(lambda: query('process_resident_memory_bytes{job="agent"}'),
                              timeout=30)
        self.assertTrue(resident)
        self.assertGreater(float(resident[0]["value"][1]), 0)


class ListenerFailureTest(unittest.TestCase):
    def test_taken_port_ends_the_agent_with_status_1(self):
        tmp = tempfile.mkdtemp(prefix="agent_http_taken_")
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        # ZooKeeper unreachable: start-up goes on after its time-out.
        cfg = base_config(tmp)
        cfg["http"] = {"enabled": True, "listen_port": port}
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp)
        self.addCleanup(agent.kill)
        status = agent.proc.wait(timeout=120)
        self.assertEqual(status, 1, agent.stderr())
        self.assertIn("[ERROR][http][StartHttp] listen tcp 127.0.0.1:%d: bind: address already "
                      "in use" % port, agent.stderr())

    def test_loopback_address_opens_one_listener(self):
        tmp = tempfile.mkdtemp(prefix="agent_http_lo_")
        port = free_port()
        cfg = base_config(tmp, ip="127.0.0.1")
        cfg["http"] = {"enabled": True, "listen_port": port}
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp)
        self.addCleanup(agent.kill)

        def version():
            try:
                return request("http://127.0.0.1:%d/api/version" % port, timeout=2)[0] == 200
            except OSError:
                return False
        self.assertTrue(wait_until(version, timeout=90), agent.stderr())
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=60))
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main()
