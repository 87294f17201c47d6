#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whole-process cost of the agent with every collector interval at 1 s (--shipped: the shipped
intervals with the HTTP API on): CPU milliseconds per second, steady resident memory, threads and
context switches a second, measured from /proc over a fixed window. With --node-exporter
the Prometheus node exporter runs beside it with the matching collectors, scraped once a second
over loopback, and is measured the same way.

  bench/process_bench.py --agent build/release/src/agent/agent \
      --sim build/release/tools/upstream-sim/upstream-sim --minutes 10 --node-exporter

With --core only the core families (CPU, network, disks, memory, load) run every second, the rest
(delivery included) at the shipped intervals: the like-for-like comparison with the node exporter,
whose figures are then also given per one-second cycle with the ratio of the two. The node
exporter is installed from Debian's package when it is missing (root).

With --watch the stand-in RozavErovor service hands the agent 5 process names (children started
here: sleepers watched by program name and by argument), 5 ports (3 listening) and 3 kernel-log
rules; the commands the agent runs for them (top, ps) are counted as its children's CPU.

With --cpus 0,1 everything started here (the agent, its peers, the node exporter) runs on those
CPUs only: the node exporter (Go) sizes itself by the CPUs it may use. gRPC does not: its timer
shards (two per CPU, at most 32) follow the CPUs the machine has, whatever the affinity.
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
CORE = ("cpu", "net", "mem", "load", "diskio")
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"


def ensure_node_exporter():
    if os.access(NODE_EXPORTER, os.X_OK):
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-q", "prometheus-node-exporter"], env=env,
                   check=True, stdout=subprocess.DEVNULL)


def cpu_seconds(pid):
    """(own, reaped children) CPU seconds: utime + stime, cutime + cstime."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return ((int(fields[11]) + int(fields[12])) / TICK,
            (int(fields[13]) + int(fields[14])) / TICK)


def threads_and_switches(pid):
    """(threads, context switches of the threads alive now: voluntary + involuntary)."""
    switches = 0
    tasks = os.listdir("/proc/%d/task" % pid)
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return len(tasks), switches


def thread_names(pid):
    """{thread name: how many} of the threads alive now."""
    names = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        names[name] = names.get(name, 0) + 1
    return dict(sorted(names.items()))


def rss_bytes(pid):
    return rss_split(pid)[0]


def rss_split(pid):
    """Resident bytes, and of them the anonymous ones (heap, stacks: the process's own data);
    the rest are file pages (program text, libraries), clean and shared with the page cache."""
    with open("/proc/%d/statm" % pid) as f:
        fields = f.read().split()
    resident, shared = int(fields[1]) * PAGE, int(fields[2]) * PAGE
    return resident, resident - shared


def by_tenth(samples):
    """The median of each tenth of `samples` in MiB (fewer parts when there are fewer samples)."""
    parts = min(10, len(samples))
    return [round(statistics.median(samples[i * len(samples) // parts:
                                            (i + 1) * len(samples) // parts]) / 2**20, 3)
            for i in range(parts)]


class Meter:
    """Samples one process every `period` seconds between start() and stop()."""

    def __init__(self, name, pid, period=5):
        self.name, self.pid, self.period = name, pid, period
        self.rss = []
        self.anon = []
        self.threads = []
        self.names_at_max = {}
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.t0, self.c0 = time.monotonic(), cpu_seconds(self.pid)
        self.s0 = threads_and_switches(self.pid)[1]
        self.thread.start()

    def run(self):
        while not self.stop_event.wait(self.period):
            resident, anon = rss_split(self.pid)
            self.rss.append(resident)
            self.anon.append(anon)
            count = threads_and_switches(self.pid)[0]
            if count > max(self.threads, default=0):
                self.names_at_max = thread_names(self.pid)
            self.threads.append(count)

    def stop(self):
        self.stop_event.set()
        self.thread.join()
        elapsed = time.monotonic() - self.t0
        own, children = (b - a for a, b in zip(self.c0, cpu_seconds(self.pid)))
        threads, switches = threads_and_switches(self.pid)
        steady = self.rss[len(self.rss) // 2:] or [rss_bytes(self.pid)]
        return {"process": self.name, "seconds": round(elapsed, 1),
                "cpu_ms_per_s": round(own * 1000 / elapsed, 3),
                # commands the process ran (the agent's TCP-state pipeline: sh, ss, awk)
                "children_cpu_ms_per_s": round(children * 1000 / elapsed, 3),
                "rss_mib_median": round(statistics.median(steady) / 2**20, 2),
                "rss_mib_max": round(max(steady) / 2**20, 2),
                "rss_anon_mib_median": round(statistics.median(
                    self.anon[len(self.anon) // 2:] or [rss_split(self.pid)[1]]) / 2**20, 2),
                "threads_max": max(self.threads or [threads]),
                "threads_median": statistics.median(self.threads or [threads]),
                # which threads ran when there were most of them (name: count)
                "threads_at_max": self.names_at_max,
                # growth: resident memory in the first and the last tenth of the window
                "rss_mib_first_tenth": round(statistics.median(
                    self.rss[:max(1, len(self.rss) // 10)] or [0]) / 2**20, 2),
                "rss_mib_last_tenth": round(statistics.median(
                    self.rss[-max(1, len(self.rss) // 10):] or [0]) / 2**20, 2),
                "rss_anon_mib_first_tenth": round(statistics.median(
                    self.anon[:max(1, len(self.anon) // 10)] or [0]) / 2**20, 2),
                "rss_anon_mib_last_tenth": round(statistics.median(
                    self.anon[-max(1, len(self.anon) // 10):] or [0]) / 2**20, 2),
                # the shape of that growth: steady, slowing or levelling off
                "rss_anon_mib_by_tenth": by_tenth(self.anon),
                # wake-ups: context switches of the threads alive at both ends of the window
                "context_switches_per_s": round((switches - self.s0) / elapsed, 1)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--node-exporter", action="store_true")
    ap.add_argument("--watch", action="store_true",
                    help="watch 5 processes, 5 ports and 3 kernel-log rules")
    ap.add_argument("--core", action="store_true",
                    help="only the core families every second")
    ap.add_argument("--shipped", action="store_true",
                    help="the shipped intervals (60 s) with the HTTP API on, instead of 1 s")
    ap.add_argument("--cpus", help="comma-separated CPU numbers every process here runs on")
    args = ap.parse_args()
    if args.cpus:
        # inherited by every child started below
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    if args.node_exporter:
        ensure_node_exporter()
    os.environ["AGENT_BIN"] = os.path.abspath(args.agent)
    os.environ["UPSTREAM_SIM_BIN"] = os.path.abspath(args.sim)
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    from agent_harness import (Agent, UpstreamSim, ZooKeeper, base_config, free_port,
                               watch_list_args, write_config)

    tmp = tempfile.mkdtemp(prefix="agent_bench_")
    procs = []
    extra = []
    if args.watch:
        for arg in ("7001", "7002", "7003"):
            procs.append(subprocess.Popen(["sleep", arg + "000"]))
        listeners = []
        for _ in range(3):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            listeners.append(s)
        ports = [l.getsockname()[1] for l in listeners] + [free_port(), free_port()]
        extra = watch_list_args(
            tmp, [("sleep", 1), ("python3", 1), ("7001000", 2), ("7002000", 2),
                  ("no-such-program", 1)], ports,
            [("Out of memory", "oom"), ("I/O error.*sd[a-z]", "io"), ("segfault at", "segv")])
    zk = ZooKeeper()
    sim = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat", extra=extra)
    try:
        cfg = base_config(tmp, zk=zk.connect_string)
        with open(os.path.join(ROOT, "etc", "cfg.example.json")) as f:
            example = json.load(f)
        every = None if args.shipped else 1
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "enabled": True,
                                 "alive_interval": (None if args.core else every)
                                 or example["heartbeat"]["alive_interval"]})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True,
                                # the transfer interval also paces the groups beyond the core
                                "interval": (None if args.core else every)
                                or example["transfer"]["interval"],
                                "token": "0123456789"})
        cfg["interval"] = {k: (None if args.core and k not in CORE else every) or v
                           for k, v in example["interval"].items()}
        cfg["collector"] = example["collector"]
        if args.core or args.shipped:
            cfg["package"] = example["package"]  # batches sent every 5 s, as shipped
        if args.shipped:
            cfg["http"]["enabled"] = True
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp)
        procs.append(agent)
        if not agent.wait_for_stdout("[main] start agent success", timeout=30):
            raise RuntimeError("agent did not start: " + agent.stderr())
        meters = []
        scraper_stop = threading.Event()
        if args.node_exporter:
            port = free_port()
            ne = subprocess.Popen(
                [NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % port,
                 "--collector.disable-defaults", "--collector.cpu", "--collector.meminfo",
                 "--collector.loadavg", "--collector.netdev", "--collector.diskstats",
                 "--collector.filesystem", "--collector.filefd", "--collector.tcpstat"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(ne)
            url = "http://127.0.0.1:%d/metrics" % port

            def scrape():
                while not scraper_stop.wait(1):
                    try:
                        urllib.request.urlopen(url, timeout=5).read()
                    except OSError:
                        pass
            threading.Thread(target=scrape, daemon=True).start()
        time.sleep(args.warmup)
        meters.append(Meter("agent", agent.proc.pid))
        if args.node_exporter:
            meters.append(Meter("node_exporter (scraped every 1 s)", ne.pid))
        for m in meters:
            m.start()
        time.sleep(args.minutes * 60)
        results = [m.stop() for m in meters]
        scraper_stop.set()
        received = sum(len(l["request"].get("MetricValues", [])) for l in sim.received()
                       if l["method"] == "/tessel3.Transfer/Update")
        for r in results:
            if args.watch:
                r["watching"] = "5 processes, 5 ports, 3 kernel-log rules"
            print(json.dumps(r))
        if args.node_exporter and not args.shipped:
            # one cycle a second on both sides: CPU ms/s is CPU ms per cycle
            ours, theirs = results[0]["cpu_ms_per_s"], results[1]["cpu_ms_per_s"]
            print(json.dumps({"agent_ms_per_cycle": ours, "node_exporter_ms_per_cycle": theirs,
                              "agent_to_node_exporter": round(ours / theirs, 3) if theirs else None}))
        print(json.dumps({"records_delivered_in_run": received}))
    finally:
        for p in procs:
            p.kill()
            if isinstance(p, subprocess.Popen):
                p.wait()
        sim.stop()
        zk.stop()


if __name__ == "__main__":
    main()
