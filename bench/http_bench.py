#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Cost and speed of the local HTTP interface of the release agent, against a local ZooKeeper and
the stand-in upstream (all on loopback):

  push       POST /api/update, 100 records per request, 8 connections (wrk): requests/s and
             agent CPU per request, next to the bare gRPC loop (bench_grpc_loop) sending the same
             100-record requests to the same upstream-sim with 8 threads; the agent's own work
             per request is its CPU per request less the loop's; GET /api/version on the same
             connections gives the part any request costs (sockets, wake-ups, routing).
  upload     POST /api/upload the same way (a fresh channel per call); descriptors and threads
             of the agent before, right after, and how long until they are back.
  latency    GET /api/version on one keep-alive connection: median and 99th percentile.
  idle       1000 keep-alive connections held open (each asks once every 1.5 s, inside the 2-s
             keep-alive limit) for --idle-seconds: resident memory growth, threads, failed
             connections, and the latency of one push made meanwhile.
  memory     resident memory of the agent with the interface off and on (after --settle s).

  bench/http_bench.py --agent build/release/src/agent/agent \
      --sim build/release/tools/upstream-sim/upstream-sim --loop build/release/bench/bench_grpc_loop
"""
import argparse
import http.client
import json
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from agent_harness import ZooKeeper, free_port  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
RECORDS = [{"Metric": "bench.push.n%d" % i, "Endpoint": "bench-host", "Tags": "i=%d" % i,
            "Value": i, "Timestamp": 1765786965, "MetricType": "gauge", "Frequency": 10}
           for i in range(100)]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE // 1024


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


class Setup:
    def __init__(self, args, http_enabled=True):
        self.tmp = tempfile.mkdtemp(prefix="agent_http_bench_")
        self.sim_out = open(os.path.join(self.tmp, "sim.out"), "w+")
        self.sim = subprocess.Popen(
            [args.sim, "--keep-requests", "0", "--zk", args.zk.connect_string,
             "--transfer-path", "/bench/transfer", "--hbs-path", "/bench/heartbeat"],
            stdout=self.sim_out, stderr=subprocess.STDOUT)
        self.sim_addr = self._wait_sim()
        self.port = free_port()
        cfg = json.load(open(os.path.join(ROOT, "etc", "cfg.example.json")))
        cfg.update({"ip": "127.0.0.2", "zk": args.zk.connect_string})
        cfg["heartbeat"].update({"ns": "/bench/heartbeat"})
        cfg["transfer"].update({"ns": "/bench/transfer", "gray": "", "addr": self.sim_addr,
                                "token": "0123456789"})
        cfg["log"].update({"logdir": os.path.join(self.tmp, "log"), "loglevel": "INFO"})
        cfg["resend"].update({"datadir": os.path.join(self.tmp, "spool"),
                              "datadirgray": os.path.join(self.tmp, "spool-gray")})
        cfg["http"] = {"enabled": http_enabled, "listen_port": self.port}
        path = os.path.join(self.tmp, "cfg.json")
        json.dump(cfg, open(path, "w"))
        self.agent_out = open(os.path.join(self.tmp, "agent.out"), "w+")
        self.agent = subprocess.Popen([args.agent, "-c", path], stdout=self.agent_out,
                                      stderr=subprocess.STDOUT, cwd=self.tmp,
                                      preexec_fn=raise_nofile)
        self._wait_agent(http_enabled)

    def _wait_sim(self):
        for _ in range(300):
            self.sim_out.seek(0)
            m = re.search(r"listening on (\S+)", self.sim_out.read())
            if m:
                return m.group(1)
            time.sleep(0.05)
        raise RuntimeError("upstream-sim did not start")

    def _wait_agent(self, http_enabled):
        for _ in range(1200):
            self.agent_out.seek(0)
            if "start agent success" in self.agent_out.read():
                if not http_enabled:
                    return
                try:
                    c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                    c.request("GET", "/api/version")
                    if c.getresponse().status == 200:
                        return
                except OSError:
                    pass
            time.sleep(0.1)
        raise RuntimeError("agent did not start")

    def stop(self):
        for p in (self.agent, self.sim):
            p.terminate()
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def wrk(url, seconds, connections, threads_, script=None, latency=False):
    cmd = ["wrk", "-t%d" % threads_, "-c%d" % connections, "-d%ds" % seconds]
    if script:
        cmd += ["-s", script]
    if latency:
        cmd.append("--latency")
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "requests": total, "non2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errors.group(1) if errors else "", "text": out}


def post_script(tmp, body):
    path = os.path.join(tmp, "post.lua")
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                "wrk.body = %s\n" % json.dumps(body))
    return path


def bench_push(s, args, results):
    script = post_script(s.tmp, json.dumps(RECORDS))
    c0 = cpu_seconds(s.agent.pid)
    r = wrk("http://127.0.0.1:%d/api/update" % s.port, args.seconds, 8, 2, script)
    cpu = cpu_seconds(s.agent.pid) - c0
    loop = json.loads(subprocess.run([args.loop, s.sim_addr, "8", str(args.seconds), "100"],
                                     capture_output=True, text=True, check=True).stdout)
    # The floor of any request on the same connections: GET /api/version reads and answers
    # without decoding or calling out.
    c1 = cpu_seconds(s.agent.pid)
    floor = wrk("http://127.0.0.1:%d/api/version" % s.port, args.seconds, 8, 2)
    floor_cpu = cpu_seconds(s.agent.pid) - c1
    results["push"] = {"rps": r["rps"], "requests": r["requests"], "non2xx": r["non2xx"],
                       "socket_errors": r["socket_errors"],
                       "agent_cpu_ms_per_request": round(1000 * cpu / max(1, r["requests"]), 3),
                       "bare_grpc_rps": loop["rps"], "bare_grpc_failed": loop["failed"],
                       "bare_grpc_cpu_ms_per_request": loop["cpu_ms_per_request"],
                       # What the agent spends on a push beyond what the same gRPC call costs
                       # a bare client: reading the HTTP request, decoding, checking, replying.
                       "agent_own_us_per_request": round(
                           1000 * (1000 * cpu / max(1, r["requests"]) -
                                   loop["cpu_ms_per_request"]), 1),
                       "ratio": round(r["rps"] / loop["rps"], 3),
                       "version_get_us_per_request": round(
                           1e6 * floor_cpu / max(1, floor["requests"]), 1)}


def bench_upload(s, args, results):
    pid = s.agent.pid
    base_fds, base_threads = fds(pid), threads(pid)
    body = {"SessionId": "", "Token": "client-token", "MetricValues": RECORDS}
    script = post_script(s.tmp, json.dumps(body))
    c0 = cpu_seconds(pid)
    r = wrk("http://127.0.0.1:%d/api/upload" % s.port, args.seconds, 8, 2, script)
    cpu = cpu_seconds(pid) - c0
    after_fds, after_threads = fds(pid), threads(pid)
    t0 = time.monotonic()
    back = None
    while time.monotonic() - t0 < 30:
        if fds(pid) <= base_fds and threads(pid) <= base_threads:
            back = round(time.monotonic() - t0, 2)
            break
        time.sleep(0.1)
    results["upload"] = {"rps": r["rps"], "requests": r["requests"], "non2xx": r["non2xx"],
                         "socket_errors": r["socket_errors"],
                         "agent_cpu_ms_per_request": round(1000 * cpu / max(1, r["requests"]), 3),
                         "ratio_to_bare_grpc": round(r["rps"] / results["push"]["bare_grpc_rps"], 3)
                         if "push" in results else None,
                         "fds_before": base_fds, "fds_right_after": after_fds,
                         "threads_before": base_threads, "threads_right_after": after_threads,
                         "seconds_until_back_to_baseline": back,
                         "fds_final": fds(pid), "threads_final": threads(pid)}


def bench_latency(s, args, results):
    r = wrk("http://127.0.0.1:%d/api/version" % s.port, 10, 1, 1, latency=True)
    dist = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", r["text"], re.M))
    results["latency"] = {"requests": r["requests"], "median": dist.get("50"),
                          "p99": dist.get("99")}


def push_once(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    t0 = time.monotonic()
    c.request("POST", "/api/update", body=json.dumps(RECORDS[:10]),
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    return r.status, round(1000 * (time.monotonic() - t0), 2)


def bench_idle(s, args, results):
    pid = s.agent.pid
    raise_nofile()
    push_once(s.port)  # the Transfer connection and its threads exist before the baseline
    time.sleep(1)
    base_rss, base_threads = rss_kib(pid), threads(pid)
    sel = selectors.DefaultSelector()
    conns, failed, answered = [], 0, 0
    request = ("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n").encode()
    for i in range(1000):
        try:
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            sock.sendall(request)
            sock.setblocking(False)
            sel.register(sock, selectors.EVENT_READ, i)
            conns.append([sock, time.monotonic() + 1.5])
        except OSError:
            failed += 1
    peak_rss, peak_threads, push = base_rss, base_threads, None
    t_end = time.monotonic() + args.idle_seconds
    closed = 0
    while time.monotonic() < t_end:
        for key, _ in sel.select(timeout=0.05):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                closed += 1
                continue
            answered += data.count(b"HTTP/1.1 200")
        now = time.monotonic()
        for c in conns:
            if c[1] <= now and c[0].fileno() >= 0:
                try:
                    c[0].send(request)
                except OSError:
                    failed += 1
                c[1] = now + 1.5
        peak_rss = max(peak_rss, rss_kib(pid))
        peak_threads = max(peak_threads, threads(pid))
        if push is None and now > t_end - args.idle_seconds / 2:
            push = push_once(s.port)
    held = len(conns) - closed
    for c in conns:
        c[0].close()
    results["idle"] = {"connections_opened": len(conns), "connect_failures": failed,
                       "closed_by_server": closed, "held_to_the_end": held,
                       "answers": answered, "rss_kib_before": base_rss,
                       "rss_kib_peak": peak_rss, "rss_growth_kib": peak_rss - base_rss,
                       "threads_before": base_threads, "threads_peak": peak_threads,
                       "push_meanwhile": {"status": push[0], "ms": push[1]} if push else None}


def bench_memory(args, results):
    out = {}
    for enabled in (False, True):
        s = Setup(args, http_enabled=enabled)
        try:
            if enabled:
                for _ in range(20):
                    push_once(s.port)
            time.sleep(args.settle)
            out["http_on" if enabled else "http_off"] = rss_kib(s.agent.pid)
        finally:
            s.stop()
    out["difference_kib"] = out["http_on"] - out["http_off"]
    results["memory_kib"] = out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--agent", default=os.path.join(ROOT, "build/release/src/agent/agent"))
    p.add_argument("--sim", default=os.path.join(ROOT, "build/release/tools/upstream-sim/upstream-sim"))
    p.add_argument("--loop", default=os.path.join(ROOT, "build/release/bench/bench_grpc_loop"))
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--idle-seconds", type=int, default=60)
    p.add_argument("--settle", type=int, default=20)
    p.add_argument("--only", default="push,upload,latency,idle,memory")
    args = p.parse_args()
    only = set(args.only.split(","))
    args.zk = ZooKeeper()
    results = {}
    try:
        if only & {"push", "upload", "latency", "idle"}:
            s = Setup(args)
            try:
                for name, fn in (("push", bench_push), ("upload", bench_upload),
                                 ("latency", bench_latency), ("idle", bench_idle)):
                    if name in only:
                        fn(s, args, results)
                        print(name, json.dumps(results[name]), flush=True)
            finally:
                s.stop()
        if "memory" in only:
            bench_memory(args, results)
            print("memory", json.dumps(results["memory_kib"]), flush=True)
    finally:
        args.zk.stop()


if __name__ == "__main__":
    main()
