#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whole-process cost of the agent with every collector interval at 1 s (--shipped: the shipped
intervals with the HTTP API on): CPU milliseconds per second, steady resident memory, threads and
context switches a second (also split by thread name: which threads wake), measured from /proc
over a fixed window. With --node-exporter the Prometheus node exporter runs beside it with the
matching collectors, scraped once a second over loopback, and is measured the same way; with
--collectd so does collectd (cpu, interface, disk, memory, load and df every second, written as
CSV into the run's temporary directory).

  bench/process_bench.py --agent build/release/src/agent/agent \
      --sim build/release/tools/upstream-sim/upstream-sim --minutes 10 --node-exporter

--agent A,B,... measures several builds side by side in one run (before and after a change):
each is its own agent process with its own working directory, HTTP port and host address
(127.0.0.2, .3, ...), all against the same ZooKeeper and upstream-sim; --labels names them (by
default their paths). Every figure is given per agent; --json FILE also writes them all to one
file. Standard output stays one JSON line a process; the table goes to standard error.

With --core only the core families (CPU, network, disks, memory, load) run every second, the rest
(delivery included) at the shipped intervals: the like-for-like comparison with the node exporter
and collectd, whose figures are then also given per one-second cycle, for every agent, with the
ratio of the agent's to theirs. The node exporter and collectd are installed from Debian's
packages when they are missing (root).

With --watch the stand-in RozavErovor service hands the agent 5 process names (children started
here: sleepers watched by program name and by argument), 5 ports (3 listening) and 3 kernel-log
rules; the commands the agent runs for them (top, ps) are counted as its children's CPU.

With --cpus 0,1 everything started here (the agents, their peers, the node exporter, collectd)
runs on those CPUs only: the node exporter (Go) sizes itself by the CPUs it may use. gRPC does
not: its timer shards (two per CPU, at most 32) follow the CPUs the machine has, whatever the
affinity.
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
COLLECTD = "/usr/sbin/collectd"
COLLECTD_PLUGINS = ("cpu", "interface", "disk", "memory", "load", "df")


def ensure_package(program, package):
    if os.access(program, os.X_OK):
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-q", package], env=env,
                   check=True, stdout=subprocess.DEVNULL)


def ensure_node_exporter():
    ensure_package(NODE_EXPORTER, "prometheus-node-exporter")


def cpu_seconds(pid):
    """(own, reaped children) CPU seconds: utime + stime, cutime + cstime."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return ((int(fields[11]) + int(fields[12])) / TICK,
            (int(fields[13]) + int(fields[14])) / TICK)


def task_switches(pid):
    """(threads listed, {thread id: (name, context switches: voluntary + involuntary)} of those
    still there when read)."""
    tasks = os.listdir("/proc/%d/task" % pid)
    by_tid = {}
    for tid in tasks:
        name, switches = "", 0
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("Name:"):
                        name = line[len("Name:"):].strip()
                    elif line.startswith(("voluntary_ctxt_switches:",
                                          "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        by_tid[tid] = (name, switches)
    return len(tasks), by_tid


def threads_and_switches(pid):
    """(threads, context switches of the threads alive now: voluntary + involuntary)."""
    count, by_tid = task_switches(pid)
    return count, sum(switches for _, switches in by_tid.values())


def thread_names(pid):
    """{thread name: how many} of the threads alive now."""
    names = {}
    for name, _ in task_switches(pid)[1].values():
        names[name] = names.get(name, 0) + 1
    return dict(sorted(names.items()))


def wakeups_by_name(before, after, elapsed):
    """Context switches a second over the window by thread name, most first: {name: {"threads":
    how many of that name are alive at the end, "per_s": their switches in the window}}. A
    thread started in the window counts from 0; one that ended in it is not seen."""
    out = {}
    for tid, (name, switches) in after.items():
        entry = out.setdefault(name, {"threads": 0, "switches": 0})
        entry["threads"] += 1
        entry["switches"] += switches - before.get(tid, (name, 0))[1]
    ranked = sorted(out.items(), key=lambda kv: (-kv[1]["switches"], kv[0]))
    return {name: {"threads": e["threads"], "per_s": round(e["switches"] / elapsed, 2)}
            for name, e in ranked}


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
        self.tasks0 = task_switches(self.pid)[1]
        self.s0 = sum(switches for _, switches in self.tasks0.values())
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
        threads, tasks = task_switches(self.pid)
        switches = sum(n for _, n in tasks.values())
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
                "context_switches_per_s": round((switches - self.s0) / elapsed, 1),
                # the same by thread name: which threads wake, and how often
                "context_switches_per_s_by_thread": wakeups_by_name(self.tasks0, tasks,
                                                                    elapsed)}


def collectd_config(directory):
    """A collectd configuration with the plugins matching the agent's core families at 1 s, its
    values written as CSV and its log kept under `directory` (nothing leaves the machine)."""
    lines = ['Hostname "bench"', "FQDNLookup false", 'BaseDir "%s"' % directory,
             'PIDFile "%s"' % os.path.join(directory, "collectd.pid"),
             'PluginDir "/usr/lib/collectd"', 'TypesDB "/usr/share/collectd/types.db"',
             "Interval 1", "LoadPlugin logfile",
             '<Plugin logfile>\n  LogLevel info\n  File "%s"\n</Plugin>'
             % os.path.join(directory, "collectd.log")]
    lines += ["LoadPlugin %s" % name for name in COLLECTD_PLUGINS + ("csv",)]
    lines.append('<Plugin csv>\n  DataDir "%s"\n  StoreRates true\n</Plugin>'
                 % os.path.join(directory, "csv"))
    path = os.path.join(directory, "collectd.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def agent_labels(binaries, labels):
    """The given labels, one an agent; by default the binaries' paths (a repeated path numbered)."""
    if labels:
        names = labels.split(",")
        if len(names) != len(binaries) or len(set(names)) != len(names):
            raise SystemExit("--labels: one distinct label an agent (%d)" % len(binaries))
        return names
    names = []
    for path in binaries:
        names.append(path if path not in names else "%s (%d)" % (path, len(names) + 1))
    return names


def agent_config(tmp, zk, example, args, index):
    """The configuration of the `index`-th agent: its own files under `tmp`, its own HTTP port
    (base_config picks a free one) and host address, the same upstream peers."""
    from agent_harness import base_config
    cfg = base_config(tmp, zk=zk)
    cfg["ip"] = "127.0.0.%d" % (2 + index)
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
    return cfg


def per_cycle(results):
    """One line an agent: its CPU ms per one-second cycle beside those of the node exporter and
    collectd that ran with it, and the ratio of the agent's to each."""
    references = [(key, r["cpu_ms_per_s"]) for r in results
                  for key in ("node_exporter", "collectd") if r.get("role") == key]
    lines = []
    for r in results:
        if r.get("role") != "agent":
            continue
        ours = r["cpu_ms_per_s"]
        line = {"label": r["label"], "agent_ms_per_cycle": ours}
        for key, theirs in references:
            line["%s_ms_per_cycle" % key] = theirs
            line["agent_to_%s" % key] = round(ours / theirs, 3) if theirs else None
        lines.append(line)
    return lines


def print_table(results, cycles, delivered, out):
    """The figures as a table, one column a process, then the wake-ups by thread name."""
    rows = [("CPU ms/s", "cpu_ms_per_s"), ("children CPU ms/s", "children_cpu_ms_per_s"),
            ("RSS MiB (median)", "rss_mib_median"), ("RSS MiB (max)", "rss_mib_max"),
            ("anon RSS MiB (median)", "rss_anon_mib_median"),
            ("anon MiB first tenth", "rss_anon_mib_first_tenth"),
            ("anon MiB last tenth", "rss_anon_mib_last_tenth"),
            ("threads (median)", "threads_median"), ("threads (max)", "threads_max"),
            ("context switches/s", "context_switches_per_s")]
    heads = [r.get("label") or r["process"].split(" ")[0] for r in results]
    width = max([14] + [len(h) + 2 for h in heads])
    print("%-24s" % "" + "".join("%*s" % (width, h) for h in heads), file=out)
    for title, key in rows:
        print("%-24s" % title + "".join("%*s" % (width, r[key]) for r in results), file=out)
    if delivered is not None:
        print("%-24s" % "records delivered" + "".join(
            "%*s" % (width, delivered.get(r.get("label"), "")) for r in results), file=out)
    for head, r in zip(heads, results):
        named = r["context_switches_per_s_by_thread"].items()
        woken = ["%s x%d %.2f" % (name, e["threads"], e["per_s"]) for name, e in named
                 if e["per_s"]]
        still = sum(e["threads"] for _, e in named if not e["per_s"])
        print("wake-ups/s by thread name (x threads), %s: %s%s" % (
            head, ", ".join(woken) or "none", "; %d never woke" % still if still else ""),
            file=out)
    for c in cycles:
        print("per 1-s cycle, %s: %s" % (c["label"], ", ".join(
            "%s %s" % (k, v) for k, v in c.items() if k != "label")), file=out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True,
                    help="the agent binary; several, comma-separated, run side by side")
    ap.add_argument("--labels", help="comma-separated names of the agents (default: their paths)")
    ap.add_argument("--sim", required=True)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--node-exporter", action="store_true")
    ap.add_argument("--collectd", action="store_true",
                    help="collectd beside the agents: the matching plugins every second")
    ap.add_argument("--watch", action="store_true",
                    help="watch 5 processes, 5 ports and 3 kernel-log rules")
    ap.add_argument("--core", action="store_true",
                    help="only the core families every second")
    ap.add_argument("--shipped", action="store_true",
                    help="the shipped intervals (60 s) with the HTTP API on, instead of 1 s")
    ap.add_argument("--cpus", help="comma-separated CPU numbers every process here runs on")
    ap.add_argument("--json", help="also write every figure of the run to this file")
    args = ap.parse_args()
    binaries = [os.path.abspath(b) for b in args.agent.split(",")]
    labels = agent_labels(args.agent.split(","), args.labels)
    if args.cpus:
        # inherited by every child started below
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    if args.node_exporter:
        ensure_node_exporter()
    if args.collectd:
        ensure_package(COLLECTD, "collectd-core")
    os.environ["AGENT_BIN"] = binaries[0]
    os.environ["UPSTREAM_SIM_BIN"] = os.path.abspath(args.sim)
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    from agent_harness import Agent, UpstreamSim, ZooKeeper, free_port, watch_list_args, write_config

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
        with open(os.path.join(ROOT, "etc", "cfg.example.json")) as f:
            example = json.load(f)
        agents = []  # (label, host address, Agent)
        for i, (binary, label) in enumerate(zip(binaries, labels)):
            # one agent alone keeps the run's directory, as before; several get one each
            home = tmp if len(binaries) == 1 else os.path.join(tmp, "agent%d" % (i + 1))
            os.makedirs(home, exist_ok=True)
            cfg = agent_config(home, zk.connect_string, example, args, i)
            agent = Agent(["-c", write_config(home, cfg)], cwd=home, binary=binary)
            procs.append(agent)
            if not agent.wait_for_stdout("[main] start agent success", timeout=30):
                raise RuntimeError("agent %s did not start: %s" % (label, agent.stderr()))
            agents.append((label, cfg["ip"], agent))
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
        if args.collectd:
            cd_home = os.path.join(tmp, "collectd")
            os.makedirs(cd_home)
            cd = subprocess.Popen([COLLECTD, "-f", "-C", collectd_config(cd_home)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL)
            procs.append(cd)
        time.sleep(args.warmup)
        roles = []
        for label, _, agent in agents:
            meters.append(Meter("agent", agent.proc.pid))
            roles.append(("agent", label))
        if args.node_exporter:
            meters.append(Meter("node_exporter (scraped every 1 s)", ne.pid))
            roles.append(("node_exporter", None))
        if args.collectd:
            if cd.poll() is not None:
                raise RuntimeError("collectd ended: see " + os.path.join(cd_home, "collectd.log"))
            meters.append(Meter("collectd (CSV into the run's directory)", cd.pid))
            roles.append(("collectd", None))
        started = time.strftime("%Y-%m-%dT%H:%M:%S%z")
        for m in meters:
            m.start()
        time.sleep(args.minutes * 60)
        results = [m.stop() for m in meters]
        scraper_stop.set()
        by_ip = {}
        for l in sim.received():
            if l["method"] == "/tessel3.Transfer/Update":
                ip = l["request"].get("Ip", "")
                by_ip[ip] = by_ip.get(ip, 0) + len(l["request"].get("MetricValues", []))
        delivered = {label: by_ip.get(ip, 0) for label, ip, _ in agents}
        for r, (role, label) in zip(results, roles):
            if label is not None:
                r["label"] = label
            r["role"] = role
            if args.watch and role == "agent":
                r["watching"] = "5 processes, 5 ports, 3 kernel-log rules"
            print(json.dumps(r))
        cycles = []
        if (args.node_exporter or args.collectd) and not args.shipped:
            # one cycle a second on every side: CPU ms/s is CPU ms per cycle
            cycles = per_cycle(results)
            for c in cycles:
                print(json.dumps(c))
        totals = {"records_delivered_in_run": sum(by_ip.values()),
                  "records_delivered_by_agent": delivered}
        print(json.dumps(totals), flush=True)
        print_table(results, cycles, delivered, sys.stderr)
        if args.json:
            run = {"agents": dict(zip(labels, binaries)), "sim": os.path.abspath(args.sim),
                   "minutes": args.minutes, "warmup_s": args.warmup,
                   "mode": "shipped" if args.shipped else "core" if args.core else "all at 1 s",
                   "node_exporter": args.node_exporter, "collectd": args.collectd,
                   "watch": args.watch,
                   # the CPUs this run was allowed, by --cpus or by whoever started it
                   "cpus": sorted(os.sched_getaffinity(0)),
                   "machine_cpus": os.cpu_count(),
                   "measured_from": started}
            with open(args.json, "w") as f:
                json.dump(dict({"run": run, "processes": results, "per_cycle": cycles}, **totals),
                          f, indent=1)
                f.write("\n")
    finally:
        for p in procs:
            p.kill()
            if isinstance(p, subprocess.Popen):
                p.wait()
        sim.stop()
        zk.stop()


if __name__ == "__main__":
    main()
