# SPDX-License-Identifier: Apache-2.0
"""Floods and bad clients against the agent's HTTP listeners, bounded in time: pushes at full rate
towards a slow upstream, random bytes, huge headers, requests that never finish and 1000 idle
connections, all on the main listener at once. The loopback listener keeps answering, threads and
resident memory stay bounded, and the main listener answers again afterwards."""
import json
import os
import random
import resource
import socket
import statistics
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from agent_harness import Agent, UpstreamSim, ZooKeeper, base_config, free_port, write_config

FLOOD_SECONDS = 15
IDLE = 1000


def status_of(pid):
    with open("/proc/%d/status" % pid) as f:
        st = dict(l.split(":", 1) for l in f if ":" in l)
    return int(st["VmRSS"].split()[0]), int(st["Threads"])


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


class FloodTest(unittest.TestCase):
    def test_bad_clients_and_floods_leave_loopback_serving(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, 8192)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))  # the agent inherits it
        tmp = tempfile.mkdtemp(prefix="agent_flood_")
        zk = ZooKeeper()
        self.addCleanup(zk.stop)
        sim = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                          extra=["--delay-ms", "300"])
        self.addCleanup(sim.stop)
        port = free_port()
        cfg = base_config(tmp, zk=zk.connect_string)
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "token": "0123456789"})
        cfg["http"] = {"enabled": True, "listen_port": port}
        # The sanitizer keeps freed memory in quarantine (256 MiB by default), which the many
        # short connections here fill: without it resident memory shows what is really held.
        asan = os.environ.get("ASAN_OPTIONS", "")
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp,
                      env={"ASAN_OPTIONS": (asan + ":" if asan else "") +
                           "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"})
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=60),
                        agent.stderr()[-2000:])
        main = "http://127.0.0.2:%d" % port
        loop = "http://127.0.0.1:%d" % port
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if get(loop + "/api/version")[0] == 200 and get(main + "/api/version")[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        pid = agent.proc.pid
        rss0, threads0 = status_of(pid)

        stop = threading.Event()
        counts = {"pushes": 0, "push_errors": 0, "garbage": 0, "huge": 0, "huge_answers": set()}
        mu = threading.Lock()

        def pusher():
            rec = {"Metric": "flood.push.n", "Endpoint": "web1", "Value": 1, "Tags": "",
                   "Timestamp": int(time.time()), "MetricType": "gauge", "Frequency": 60}
            body = json.dumps([rec] * 10).encode()
            while not stop.is_set():
                req = urllib.request.Request(main + "/api/update", data=body,
                                             headers={"Content-Type": "application/json"})
                try:
                    with urllib.request.urlopen(req, timeout=10) as r:
                        r.read()
                    with mu:
                        counts["pushes"] += 1
                except (OSError, urllib.error.URLError) as e:
                    with mu:
                        counts["push_errors"] += 1
                        counts.setdefault("push_error_kinds", set()).add(str(e)[:80])

        def garbage():
            rnd = random.Random(7)
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.2", port), timeout=10) as s:
                        s.sendall(bytes(rnd.getrandbits(8) for _ in range(4096)))
                        while s.recv(4096):
                            pass
                except OSError:
                    pass
                with mu:
                    counts["garbage"] += 1

        def huge_headers():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.2", port), timeout=10) as s:
                        s.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\nX-Big: ")
                        s.sendall(b"a" * (1 << 20))
                        answer = s.recv(64)
                        with mu:
                            counts["huge"] += 1
                            counts["huge_answers"].add(answer[:12])
                except OSError:
                    with mu:
                        counts["huge"] += 1
                        counts["huge_answers"].add(b"reset")

        unfinished = []
        for _ in range(50):
            s = socket.create_connection(("127.0.0.2", port), timeout=10)
            s.sendall(b"POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n[{")
            unfinished.append(s)
        idle = []
        for _ in range(IDLE):
            idle.append(socket.create_connection(("127.0.0.2", port), timeout=10))
        probe_latency, probe_failures = [], []
        samples = []

        def probe():
            while not stop.is_set():
                t = time.monotonic()
                try:
                    code, _ = get(loop + "/api/version", timeout=3)
                    if code != 200:
                        probe_failures.append(code)
                    probe_latency.append(time.monotonic() - t)
                except OSError as e:
                    probe_failures.append(str(e))
                samples.append(status_of(pid))
                time.sleep(0.2)

        workers = [threading.Thread(target=pusher) for _ in range(16)]
        workers += [threading.Thread(target=garbage), threading.Thread(target=huge_headers),
                    threading.Thread(target=probe)]
        for w in workers:
            w.start()
        time.sleep(FLOOD_SECONDS)
        stop.set()
        flood_end = time.time()
        for w in workers:
            w.join(timeout=30)
        for s in idle:
            s.close()
        # Requests that never finish are dropped when their 5 s are up (the parker holds them,
        # no worker).
        dropped_at = {}
        deadline = time.time() + 90
        while len(dropped_at) < len(unfinished) and time.time() < deadline:
            for i, s in enumerate(unfinished):
                if i in dropped_at:
                    continue
                s.settimeout(0.01)
                try:
                    answer = s.recv(4096)
                    if answer == b"" or answer.startswith(b"HTTP/1.1 4"):
                        dropped_at[i] = time.time()
                except socket.timeout:
                    pass
                except OSError:
                    dropped_at[i] = time.time()
            time.sleep(0.2)
        dropped = len(dropped_at)
        for s in unfinished:
            s.close()

        self.assertIsNone(agent.proc.poll(), agent.stderr()[-2000:])
        self.assertEqual(probe_failures, [])
        self.assertGreater(len(probe_latency), FLOOD_SECONDS)
        self.assertLess(max(probe_latency), 2.0)
        self.assertEqual(dropped, len(unfinished))
        self.assertGreater(counts["pushes"], 0, counts)
        self.assertGreater(counts["garbage"], 0)
        self.assertGreater(counts["huge"], 0)
        self.assertTrue(counts["huge_answers"] <= {b"HTTP/1.1 431", b"reset", b""},
                        counts["huge_answers"])
        rss_max = max(r for r, _ in samples)
        threads_max = max(t for _, t in samples)
        # No thread per connection (1000 idle ones were open): at most the 8 workers of each of
        # the two listeners, started on demand, and a few of gRPC's own under the push load.
        self.assertLessEqual(threads_max, threads0 + 2 * 8 + 8)
        self.assertLess(rss_max - rss0, 32 * 1024)
        # The main listener serves again once the clients are gone.
        self.assertEqual(get(main + "/api/version", timeout=10)[0], 200)
        rss_end, threads_end = status_of(pid)
        print("\nflood figures: " + json.dumps({
            "pushes": counts["pushes"], "push_errors": counts["push_errors"],
            "garbage_connections": counts["garbage"], "huge_header_requests": counts["huge"],
            "loopback_probe_ms_median": round(statistics.median(probe_latency) * 1000, 1),
            "loopback_probe_ms_max": round(max(probe_latency) * 1000, 1),
            "rss_kib": [rss0, rss_max, rss_end], "threads": [threads0, threads_max, threads_end],
            "idle_connections": IDLE, "unfinished_requests_dropped": dropped,
            "last_unfinished_dropped_after_flood_s":
                round(max(dropped_at.values()) - flood_end, 1)}), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
