#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Delivery under real network faults, record by record.

The release agent, a ZooKeeper server and two stand-in upstreams (Transfer + RozavErovor, both
registered in ZooKeeper) run each in a network namespace of its own on one bridge
(topology.py); faults are made on the bridge or on the agent's link, never on loopback. Two
producers are accounted one by one: the agent's own "sys.host.agent.alive" record, one per second
(a second without it is a sample that was not taken, or lost), and kernel-log alarms: the driver
writes one numbered kernel line every two seconds into /var/log/messages (a tmpfs of a private mount
namespace), each matching exactly one of the rules, so each line must arrive as exactly one
"sys.host.kernel.log" record of value 1 (a duplicate is allowed, a loss is not).

Scenarios (--scenario, each bounded; --fault-seconds makes the fault longer on demand):
  silent-loss    the server in use is black-holed (no reset, no ICMP) while a second is listed
  blackhole      every Transfer server black-holed, then healed
  sigterm        SIGTERM during a black hole of every Transfer server, restart, heal
  loss           30 % random loss between the agent and the Transfer servers
  delay          200 +- 100 ms each way on the agent's link

  tests/netfault/netfault.py --scenario blackhole [--agent A] [--sim S] [--json out.json]
Prints the figures as JSON and exits 0 when every check held (77 without root).
"""
import argparse
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import records  # noqa: E402
import topology  # noqa: E402
import zk_server  # noqa: E402

MESSAGES = "/var/log/messages"
UPDATE = "/tessel3.Transfer/Update"
ALIVE = "sys.host.agent.alive"
KLOG = "sys.host.kernel.log"
# A rule comes back only every RULES * LINE_PERIOD seconds, longer than any delay here (a line
# read again after a restart that waited for the heal), so a record belongs to exactly one line.
RULES = 100
LINE_PERIOD = 2.0
TIMEOUT = 3  # "transfer" "timeout"
STOP_BOUND = 2 * TIMEOUT + 3  # the documented bound of a stop
LIVE_BOUND = 10  # records sampled after a heal arrive within this
# The resender paces a backlog on purpose: a random pause of up to 33 s after every chunk of
# 1000 records and after every file, and a chunk that fails waits up to 4 + 29 s between its
# three calls. What a 40-s fault spools (the send in hand holds the queue, so every record of
# the fault is spooled) takes minutes to drain, by design. The drain is therefore judged by
# its progress: it must account for at least one more line or second within DRAIN_STEP, the
# longest step of that pacing (a failed chunk, a pause, a call, a file's pause) with room for a
# loaded machine; --drain caps the whole wait.
PAUSE_UNIT = 33
DRAIN_STEP = 3 * TIMEOUT + 4 + 29 + 2 * (PAUSE_UNIT + 1) + 10
HOSTS = {"zk": 2, "t1": 11, "t2": 12, "ag": 21}
SCENARIOS = ("silent-loss", "blackhole", "sigterm", "loss", "delay")


def log(*args):
    print("[netfault %s]" % time.strftime("%H:%M:%S"), *args, file=sys.stderr, flush=True)


class Run:
    def __init__(self, args):
        self.args = args
        self.topo = topology.Topology("%s%d" % (args.scenario[:2], os.getpid() % 1000), HOSTS)
        self.tmp = self.topo.dir
        self.zk = "%s:2181" % self.topo.ip("zk")
        self.sims = {}  # host -> (process, out path)
        self.tail = records.JsonlTail()
        self.received = collections.Counter()  # (metric, tags, stamp) -> times received
        self.first_seen = {}  # (metric, tags, stamp) -> when the driver first saw it
        self.per_server = collections.Counter()  # host -> records received
        self.first_at = {}  # host -> [(first seen, stamp)] of alive records, for "first live"
        self.poll_mu = threading.Lock()
        self.writer = records.LineWriter(MESSAGES, "netfault", RULES, LINE_PERIOD, "nfhost")
        self.agent = None
        self.agent_runs = []  # [start, end] unix times of each agent run
        self.events = {}  # name -> unix time
        self.figures = {}
        self.failures = []
        self.unexpected_exit = None
        with open(os.path.join(self.tmp, "klog.json"), "w") as f:
            json.dump(records.rules("netfault", RULES, "netfault"), f)
        with open(os.path.join(self.tmp, "monitor.json"), "w") as f:
            json.dump({"MonitorProcesses": [], "MonitorPorts": []}, f)

    # ---- the pieces
    def start_zk(self):
        data = os.path.join(self.tmp, "zk-data")
        os.makedirs(data)
        cfg = os.path.join(self.tmp, "zoo.cfg")
        # tickTime 500: sessions of 1 to 10 s, so a stand-in that vanished leaves the list after
        # its 10-s session.
        zk_server.write_config(cfg, data, 2181, tick_ms=500, address=self.topo.ip("zk"))
        out = open(os.path.join(self.tmp, "zk.log"), "w")
        self.topo.spawn("zk", zk_server.command(cfg), stdout=out, stderr=subprocess.STDOUT)
        probe = ("import socket\ns=socket.create_connection(('%s',2181),timeout=2)\ns.sendall(b'srvr')"
                 "\nprint(s.recv(4096).decode())" % self.topo.ip("zk"))
        deadline = time.time() + 60
        while time.time() < deadline:
            r = topology.run(self.topo.exec("zk", [sys.executable, "-c", probe]), check=False)
            if "Mode: " in r.stdout:
                return
            time.sleep(0.2)
        raise RuntimeError("ZooKeeper did not start")

    def start_sim(self, host):
        out = os.path.join(self.tmp, "received-%s.jsonl" % host)
        stdout = os.path.join(self.tmp, "sim-%s.out" % host)
        ip = self.topo.ip(host)
        p = self.topo.spawn(host, [self.args.sim, "--listen", "%s:9000" % ip, "--zk", self.zk,
                                   "--transfer-path", "/nf/transfer", "--hbs-path", "/nf/heartbeat",
                                   "--advertise-ip", ip, "--out", out,
                                   "--klog-file", os.path.join(self.tmp, "klog.json"),
                                   "--monitor-file", os.path.join(self.tmp, "monitor.json")],
                            stdout=open(stdout, "w"), stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(stdout) as f:
                if "upstream-sim listening on" in f.read():
                    self.sims[host] = (p, out)
                    return
            if p.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("upstream-sim in %s did not start" % host)

    def config(self):
        cfg = {
            "ip": self.topo.ip("ag"),
            "zk": self.zk,
            "heartbeat": {"ns": "/nf/heartbeat", "timeout": TIMEOUT, "alive_interval": 5,
                          "enabled": True, "interval": 60},
            "transfer": {"ns": "/nf/transfer", "enabled": True, "interval": 1, "timeout": TIMEOUT,
                         "token": "0123456789"},
            # The accounted families every second; the bulky per-CPU and per-device ones at the
            # minute, so that what a fault spools drains within the scenario's bound.
            "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 1, "diskio": 60, "agent": 1},
            "log": {"logdir": os.path.join(self.tmp, "log"), "logprefix": "agent",
                    "logsuffix": ".log", "logsize": 50, "logtotalsize": 200, "loglevel": "INFO",
                    "logretention": 86400},
            "http": {"enabled": False, "listen_port": 1988},
            "package": {"size": 100, "frequency": 1, "queuelen": 300},
            "resend": {"enabled": True, "splittime": 15, "retentiontime": 3600,
                       "datadir": os.path.join(self.tmp, "spool"),
                       "datadirgray": os.path.join(self.tmp, "spool-gray")},
        }
        path = os.path.join(self.tmp, "cfg.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        return path

    def start_agent(self):
        n = len(self.agent_runs)
        self.agent_out = os.path.join(self.tmp, "agent-%d.out" % n)
        self.agent_err = os.path.join(self.tmp, "agent-%d.err" % n)
        p = self.topo.spawn("ag", [self.args.agent, "-c", self.config()], cwd=self.tmp,
                            stdout=open(self.agent_out, "w"), stderr=open(self.agent_err, "w"))
        deadline = time.time() + 60
        while time.time() < deadline:
            with open(self.agent_out) as f:
                if "[main] start agent success" in f.read():
                    self.agent = p
                    self.agent_runs.append([time.time(), None])
                    return
            if p.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("agent did not start: " + open(self.agent_err).read()[-2000:])

    def stop_agent(self, sig=signal.SIGTERM):
        """Signals the agent; returns (exit status, seconds until it ended)."""
        # Let go of it first: the monitor must not take the exit that follows for a death.
        agent, self.agent = self.agent, None
        t0 = time.monotonic()
        agent.send_signal(sig)
        code = agent.wait(timeout=120)
        took = time.monotonic() - t0
        self.agent_runs[-1][1] = time.time()
        return code, round(took, 2)

    def poll(self):
        with self.poll_mu:
            self._poll()

    def _poll(self):
        now = time.time()
        for host, (_, path) in self.sims.items():
            for req in self.tail.new(path):
                if req["method"] != UPDATE or "status" in req:
                    continue
                values = req["request"].get("MetricValues", [])
                self.per_server[host] += len(values)
                for m in values:
                    if m["Metric"] == ALIVE:
                        self.first_at.setdefault(host, []).append((now, m["Timestamp"]))
                    elif not (m["Metric"] == KLOG and m.get("Value", 0) == 1):
                        continue
                    key = (m["Metric"], m.get("Tags", ""), m["Timestamp"])
                    self.received[key] += 1
                    self.first_seen.setdefault(key, now)

    def monitor(self, stop):
        while not stop.wait(0.5):
            self.poll()
            a = self.agent
            if a is not None and a.poll() is not None and self.agent is a and \
                    self.unexpected_exit is None:
                self.unexpected_exit = "agent exited with %s" % a.returncode

    # ---- accounting
    def account_lines(self):
        with self.poll_mu:
            return records.account(self.writer.lines(), self.received, self.first_seen)

    def missing_seconds(self):
        """Seconds of each agent run (its first and last few left out) without an alive record:
        (how many were expected, the Unix seconds missing, the alive stamps received)."""
        stamps = collections.Counter({s: n for (m, _, s), n in self.received.items() if m == ALIVE})
        missing = []
        expected = 0
        for start, end in self.agent_runs:
            if end is None:
                end = time.time()
            for s in range(int(start) + 5, int(end) - 2):
                expected += 1
                if s not in stamps:
                    missing.append(s)
        return expected, missing, stamps

    def account_seconds(self):
        expected, missing, stamps = self.missing_seconds()
        t0 = self.agent_runs[0][0] if self.agent_runs else 0
        return {"expected": expected, "missing": len(missing),
                "missing_at_s": [int(s - t0) for s in missing][:30],
                "duplicates": sum(n - 1 for n in stamps.values())}

    def first_live(self, since, hosts=None):
        """Seconds from `since` until the first alive record sampled at or after it was seen
        (at one of `hosts`, or anywhere)."""
        best = None
        for host, seen in self.first_at.items():
            if hosts is not None and host not in hosts:
                continue
            for at, stamp in seen:
                if stamp >= int(since) + 1 and at >= since:
                    best = at if best is None else min(best, at)
        return None if best is None else round(best - since, 1)

    def in_use(self):
        """The stand-in that got the latest alive record."""
        latest = {h: max(at for at, _ in seen) for h, seen in self.first_at.items() if seen}
        return max(latest, key=latest.get) if latest else None

    def check(self, ok, text):
        if not ok:
            self.failures.append(text)

    def wait_for(self, what, pred, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.poll()
            if pred():
                return True
            time.sleep(0.5)
        log("still waiting for", what)
        return False

    def spooled(self):
        """The accounted keys ((metric, tags, stamp)) that the agent's spool holds now."""
        keys = set()
        spool = os.path.join(self.tmp, "spool")
        for name in os.listdir(spool) if os.path.isdir(spool) else []:
            with open(os.path.join(spool, name), errors="replace") as f:
                for line in f:
                    if ALIVE not in line and KLOG not in line:
                        continue
                    try:
                        m = json.loads(line)
                    except ValueError:
                        continue
                    if m.get("Metric") == ALIVE or (m.get("Metric") == KLOG and
                                                    m.get("Value", 0) == 1):
                        keys.add((m["Metric"], m.get("Tags", ""), m["Timestamp"]))
        return keys

    def note_spooled(self, lines):
        """Says how many of the records that never arrived the spool still holds."""
        held = self.spooled()
        klog = {(int(t[6:]), stamp) for m, t, stamp in held if m == KLOG and t.startswith("type=r")}
        by_seq = {seq: (k, int(at)) for seq, k, at in self.writer.lines()}
        n_lines = sum(1 for seq in lines["lost_seqs"] if seq in by_seq and any(
            k == by_seq[seq][0] and by_seq[seq][1] <= stamp < by_seq[seq][1] + RULES * LINE_PERIOD
            for k, stamp in klog))
        stamps = {stamp for m, _, stamp in held if m == ALIVE}
        n_secs = sum(1 for s in self.missing_seconds()[1] if s in stamps)
        self.figures["undelivered_but_spooled"] = (
            "of these, %d lines and %d seconds were still in the spool at the stop" %
            (n_lines, n_secs))

    def unaccounted(self):
        return self.account_lines()["lost"] + self.account_seconds()["missing"]

    def wait_for_drain(self, cap, step):
        """Waits until every line and second is accounted for, as long as each `step` seconds
        account for at least one more (and `cap` seconds in all). Records the figures."""
        start = last_progress = time.time()
        fewest = None
        longest = 0.0
        while True:
            self.poll()
            left = self.unaccounted()
            now = time.time()
            if fewest is None or left < fewest:
                longest = max(longest, now - last_progress)
                fewest, last_progress = left, now
            if left == 0:
                break
            if now - last_progress > step:
                log("the drain made no progress for %d s: %d lines and seconds left" % (step, left))
                self.check(False, "the drain stalled for %d s" % step)
                break
            if now - start > cap:
                log("the drain took longer than %d s: %d lines and seconds left" % (cap, left))
                break
            time.sleep(0.5)
        self.figures["drain_s"] = round(time.time() - start, 1)
        self.figures["drain_longest_step_s"] = round(max(longest, time.time() - last_progress), 1)

    # ---- the scenarios
    def scenario(self):
        s = self.args.scenario
        fault = self.args.fault_seconds
        others = ["t1", "t2"]
        if s == "silent-loss":
            dead = self.in_use()
            alive = [h for h in others if h != dead][0]
            self.events["fault"] = time.time()
            self.topo.black_hole([dead])
            log("black hole of the server in use:", dead)
            self.wait_for("live records at the other server",
                          lambda: self.first_live(self.events["fault"], [alive]) is not None, fault)
            rest = fault - (time.time() - self.events["fault"])
            if rest > 0:
                time.sleep(rest)
            self.figures["live_at_the_other_server_after_s"] = self.first_live(
                self.events["fault"], [alive])
            self.check(self.figures["live_at_the_other_server_after_s"] is not None and
                       self.figures["live_at_the_other_server_after_s"] <= 2 * TIMEOUT + LIVE_BOUND,
                       "records did not reach the healthy server soon after the loss")
            self.heal()
        elif s in ("blackhole", "sigterm"):
            self.events["fault"] = time.time()
            self.topo.black_hole(others)
            log("black hole of every Transfer server")
            if s == "sigterm":
                time.sleep(min(12, fault / 2))
                code, took = self.stop_agent()
                self.figures["stop_status"] = code
                self.figures["stop_s"] = took
                log("SIGTERM during the black hole: status", code, "in", took, "s")
                self.check(code == 0, "the stop did not end with status 0")
                self.check(took <= STOP_BOUND, "the stop took %s s (bound %d)" % (took, STOP_BOUND))
                time.sleep(2)
                self.start_agent()
            rest = fault - (time.time() - self.events["fault"])
            if rest > 0:
                time.sleep(rest)
            self.heal()
        elif s == "loss":
            self.events["fault"] = time.time()
            self.topo.loss(30, "ag", others)
            log("30 % loss between the agent and the Transfer servers")
            time.sleep(fault)
            self.heal()
        elif s == "delay":
            self.topo.delay("ag", 200, 100)
            rtt = self.topo.rtt_ms("ag", "t1")
            self.figures["measured_rtt_ms"] = rtt
            log("delay 200 +- 100 ms each way; round trip measured", rtt, "ms")
            self.check(rtt is not None and rtt >= 300, "the delay is not in place: rtt %s" % rtt)
            self.events["fault"] = time.time()
            time.sleep(fault)
            self.figures["records_per_server_in_the_fault"] = {
                h: self.per_server[h] - self.at_fault.get(h, 0) for h in ("t1", "t2")}

    def heal(self):
        self.figures["records_per_server_in_the_fault"] = {
            h: self.per_server[h] - self.at_fault.get(h, 0) for h in ("t1", "t2")}
        self.topo.heal()
        self.events["heal"] = time.time()
        log("healed")
        self.wait_for("live records after the heal",
                      lambda: self.first_live(self.events["heal"]) is not None, 60)
        live = self.first_live(self.events["heal"])
        self.figures["live_after_heal_s"] = live
        self.check(live is not None and live <= LIVE_BOUND,
                   "records sampled after the heal arrived after %s s (bound %d)" % (live, LIVE_BOUND))

    def go(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "agent-netfault-log", "/var/log"],
                       check=True)
        open(MESSAGES, "w").close()
        stop_monitor = threading.Event()
        monitor = threading.Thread(target=self.monitor, args=(stop_monitor,), daemon=True)
        t_start = time.time()
        try:
            self.topo.up()
            self.start_zk()
            for h in ("t1", "t2"):
                self.start_sim(h)
            self.start_agent()
            monitor.start()
            self.writer.start()
            if not self.wait_for("the first records", lambda: bool(self.first_at), 60):
                raise RuntimeError("no record reached a stand-in: " +
                                   open(self.agent_err).read()[-2000:])
            time.sleep(10)
            self.poll()
            self.at_fault = dict(self.per_server)
            self.scenario()
            time.sleep(15)
            self.writer.stop()
            self.wait_for_drain(self.args.drain, DRAIN_STEP)
            code, took = self.stop_agent()
            self.figures.setdefault("stop_s", took)
            self.figures["final_stop_status"] = code
            self.check(code == 0, "the final stop ended with status %s" % code)
            self.poll()
        finally:
            stop_monitor.set()
            self.writer.stop()
            try:
                if self.agent is not None:
                    self.agent.kill()
                    self.agent_runs[-1][1] = time.time()
                self.figures["records_per_server"] = dict(self.per_server)
                lines = self.account_lines()
                seconds = self.account_seconds()
                if lines["lost"] or seconds["missing"]:
                    self.note_spooled(lines)
            finally:
                self.topo.down()
        self.check(lines["lost"] == 0, "%d kernel-log lines lost" % lines["lost"])
        self.check(seconds["missing"] == 0, "%d seconds without a sample" % seconds["missing"])
        if "undelivered_but_spooled" in self.figures:
            # Kept, only not resent in time: a slow resender, not a dropped record.
            self.failures.append(self.figures["undelivered_but_spooled"])
        self.check(self.unexpected_exit is None, str(self.unexpected_exit))
        return {"scenario": self.args.scenario, "fault_seconds": self.args.fault_seconds,
                "kernel_log_lines": lines, "alive_seconds": seconds, "figures": self.figures,
                "events_s": {k: round(v - t_start, 1) for k, v in self.events.items()},
                "failures": self.failures, "took_s": round(time.time() - t_start, 1)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scenario", choices=SCENARIOS, required=True)
    ap.add_argument("--agent", default=os.path.join(ROOT, "build/release/src/agent/agent"))
    ap.add_argument("--sim", default=os.path.join(ROOT,
                                                 "build/release/tools/upstream-sim/upstream-sim"))
    ap.add_argument("--fault-seconds", type=float, default=40)
    ap.add_argument("--drain", type=float, default=420,
                    help="longest wait for delivery after the fault (while it makes progress)")
    ap.add_argument("--json", help="write the figures here too")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("netfault: needs root (network and mount namespaces)")
        return 77
    code = records.rerun_in_mount_namespace("AGENT_NETFAULT_NS")
    if code is not None:
        return code
    args.agent = os.path.abspath(args.agent)
    args.sim = os.path.abspath(args.sim)
    run = Run(args)
    result = run.go()
    if result["failures"]:
        result["files_kept_in"] = run.tmp  # the agent's log, the stand-ins' requests
    else:
        shutil.rmtree(run.tmp, ignore_errors=True)
    text = json.dumps(result, indent=2)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text + "\n")
    return 0 if not result["failures"] else 1


if __name__ == "__main__":
    sys.exit(main())
