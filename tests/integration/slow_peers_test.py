# SPDX-License-Identifier: Apache-2.0
"""Peers that trickle their requests, and large bodies, against the agent's HTTP listeners.

Trickling peers (a blank line and then a byte every 3 s, a chunked body a 1-byte chunk every 3 s,
a body a byte every 3 s) must hold no worker: probes on every listener are answered at once while
8 and then 50 of each kind go on, both with a separate main listener and with one listener on
0.0.0.0. Bodies of 8 MiB parsed and refused must not leave their parser memory behind."""
import json
import os
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from agent_harness import Agent, base_config, free_port, write_config

TRICKLE_EVERY = 3.0
PHASE_SECONDS = 8


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def get(url, timeout):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


# What a trickler sends first, then again and again (one piece every TRICKLE_EVERY seconds).
KINDS = {
    "blank line": (b"\r\n", [b"G", b"E", b"T", b" ", b"/"]),
    "chunked": (b"POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                b"\r\n", [b"1\r\n[\r\n", b"1\r\n{\r\n"]),
    "body": (b"POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", [b"["]),
}


def start_agent(test, ip, env=None, binary=None):
    tmp = tempfile.mkdtemp(prefix="agent_slow_")
    port = free_port()
    cfg = base_config(tmp)
    cfg["ip"] = ip
    cfg["http"] = {"enabled": True, "listen_port": port}
    agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp, env=env, binary=binary)
    test.addCleanup(agent.kill)
    test.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=60),
                    agent.stderr()[-2000:])
    for host in ("127.0.0.1", "127.0.0.2"):
        deadline = time.time() + 30
        while True:
            try:
                if get("http://%s:%d/api/version" % (host, port), 5)[0] == 200:
                    break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
    return agent, port


class TricklingPeersTest(unittest.TestCase):
    def trickle(self, ip):
        agent, port = start_agent(self, ip)
        figures = {}
        for count in (8, 50):
            stop = threading.Event()
            opened = [0]
            mu = threading.Lock()

            def trickler(first, pieces):
                while not stop.is_set():
                    try:
                        with socket.create_connection(("127.0.0.2", port), timeout=10) as s:
                            with mu:
                                opened[0] += 1
                            s.sendall(first)
                            i = 0
                            while not stop.wait(TRICKLE_EVERY):
                                s.sendall(pieces[i % len(pieces)])
                                i += 1
                    except OSError:
                        pass  # closed by the agent (its deadline): come again

            latency = {"127.0.0.1": [], "127.0.0.2": []}
            failures = []

            def probe():
                while not stop.is_set():
                    for host in latency:
                        t = time.monotonic()
                        try:
                            code, body = get("http://%s:%d/api/version" % (host, port), 10)
                            latency[host].append(time.monotonic() - t)
                            if code != 200 or b'"running"' not in body:
                                failures.append((host, code))
                        except OSError as e:
                            failures.append((host, str(e)))
                    time.sleep(0.1)

            threads = [threading.Thread(target=trickler, args=kind)
                       for kind in KINDS.values() for _ in range(count)]
            for t in threads:
                t.start()
            # The probes start once every trickler is connected.
            deadline = time.time() + 30
            while opened[0] < len(threads) and time.time() < deadline:
                time.sleep(0.05)
            prober = threading.Thread(target=probe)
            prober.start()
            time.sleep(PHASE_SECONDS)
            stop.set()
            prober.join(timeout=30)
            for t in threads:
                t.join(timeout=30)
            self.assertEqual(failures, [], "%d tricklers of each kind" % count)
            for host, seen in latency.items():
                self.assertGreater(len(seen), PHASE_SECONDS, host)
                # Held workers show as seconds (the tricklers' 3 s), never as a fraction of one.
                self.assertLess(max(seen), 1.0, "%s with %d tricklers of each kind" % (host, count))
                figures["%s x%d" % (host, count)] = {
                    "probes": len(seen), "ms_median": round(sorted(seen)[len(seen) // 2] * 1000, 1),
                    "ms_max": round(max(seen) * 1000, 1)}
        self.assertIsNone(agent.proc.poll())
        print("\ntrickle figures (ip %s): %s" % (ip, json.dumps(figures)), file=sys.stderr)

    def test_tricklers_hold_no_worker_with_two_listeners(self):
        self.trickle("127.0.0.2")

    def test_tricklers_hold_no_worker_on_a_wildcard_listener(self):
        self.trickle("0.0.0.0")


class LargeBodiesTest(unittest.TestCase):
    def test_parser_memory_is_given_back(self):
        """16 bodies of 8 MiB, four at a time, parsed and refused (110102): resident memory comes
        back under 16 MiB within a second (release build, as shipped)."""
        binary = os.environ.get("AGENT_RELEASE_BIN", "")
        if not binary or not os.path.exists(binary):
            self.skipTest("needs the release agent (AGENT_RELEASE_BIN; scripts/test.sh builds it)")
        agent, port = start_agent(self, "127.0.0.2", binary=binary)
        pid = agent.proc.pid
        body = b"[" + b"0," * (4 * 1024 * 1024 - 8) + b"0]"
        self.assertLessEqual(len(body), 8 << 20)
        rss_before = rss_kib(pid)
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(rss_kib(pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        answers = []

        def post():
            req = urllib.request.Request("http://127.0.0.2:%d/api/upload" % port, data=body,
                                         headers={"Content-Type": "application/json"})
            try:
                urllib.request.urlopen(req, timeout=60)
            except urllib.error.HTTPError as e:
                answers.append((e.code, json.loads(e.read())))

        # Four at a time, as many as the listener has large-body places: a body that waited for
        # a place would be held to the 5-s deadline of its request on a loaded machine.
        for _ in range(4):
            posters = [threading.Thread(target=post) for _ in range(4)]
            for p in posters:
                p.start()
            for p in posters:
                p.join(timeout=120)
        done = time.monotonic()
        rss_after = rss_kib(pid)
        while rss_after >= 16 * 1024 and time.monotonic() - done < 1.0:
            time.sleep(0.02)
            rss_after = rss_kib(pid)
        stop.set()
        sampler.join()
        self.assertEqual(answers, [(400, {"Message": "Invalid data Format", "RetCode": 110102})] * 16)
        print("\nlarge bodies: rss KiB before %d, max %d, after %d (%.2f s after the last answer)"
              % (rss_before, max(samples), rss_after, time.monotonic() - done), file=sys.stderr)
        self.assertLess(rss_after, 16 * 1024)


if __name__ == "__main__":
    unittest.main()
