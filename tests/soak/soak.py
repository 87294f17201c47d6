#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Zero-loss soak: the agent (every collector at 1 s) against upstream-sim and a three-server
ZooKeeper ensemble while faults are injected on a schedule, then a record-by-record account of
what was produced against what upstream-sim received.

The producer whose records are accounted for is the kernel-log watcher: the driver writes one
kernel line every 2 s to /var/log/messages (a tmpfs in a private mount namespace; root only), each
matching exactly one of 100 rules, so every line produces exactly one "sys.host.kernel.log" record
of value 1 and tag type=<rule> that travels the whole path: queue, batch, send with retries, spool,
resend, and the spool at stop. A rule comes back only every 200 s, longer than any delay here, so a
record belongs to exactly one line. The agent's own "sys.host.agent.alive" record (one per second of
uptime) is counted as well, as gaps per second, since a pass the schedule skipped and a lost record
look the same from outside.

Faults, in order (one cycle; --minutes repeats the cycle until the time is used):
  Transfer refusing calls (--fail-next), Transfer down (killed) longer than the three attempts,
  Transfer slow (reply delay beyond the time-out), one ZooKeeper server stopped and started, the
  whole ensemble down longer than the session time-out, the upstream moving to a new address, the
  agent stopped with SIGTERM during an outage and started again. SIGKILL comes last and is
  accounted apart: what is lost there is bounded by the queue and the batch.

  tests/soak/soak.py --agent build/release/src/agent/agent \\
      --sim build/release/tools/upstream-sim/upstream-sim [--minutes 2] [--json out.json]
Exit status 0 when no record was lost outside the SIGKILL window and the agent never died.
"""
import argparse
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MESSAGES = "/var/log/messages"
RULES = 100
LINE_PERIOD = 2.0
UPDATE = "/tessel3.Transfer/Update"


def log(*args):
    print("[soak %s]" % time.strftime("%H:%M:%S"), *args, flush=True)


class Driver:
    def __init__(self, args):
        self.args = args
        os.environ["AGENT_BIN"] = os.path.abspath(args.agent)
        os.environ["UPSTREAM_SIM_BIN"] = os.path.abspath(args.sim)
        sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
        sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
        import agent_harness
        import records
        self.h = agent_harness
        self.records = records
        self.tmp = tempfile.mkdtemp(prefix="agent_soak_")
        self.sims = []  # every stand-in started, for the records each received
        self.writer = records.LineWriter(MESSAGES, "soak", RULES, LINE_PERIOD, "soakhost")
        self.first_seen = {}  # record key -> first time seen by the driver
        self.received = collections.Counter()  # record key -> times received
        self.tail = records.JsonlTail()
        self.samples = []  # (time, rss KiB, threads)
        self.agent = None
        self.agent_runs = []  # [start, end] unix times of each agent run
        self.unexpected_exit = None
        self.fault_log = []
        self.kill_window = None
        self.klog_file = os.path.join(self.tmp, "klog.json")
        with open(self.klog_file, "w") as f:
            json.dump(records.rules("soak", RULES, "soak"), f)
        self.monitor_file = os.path.join(self.tmp, "monitor.json")
        with open(self.monitor_file, "w") as f:
            json.dump({"MonitorProcesses": [], "MonitorPorts": []}, f)

    # ---- the pieces
    def new_sim(self, port, extra=()):
        sim = self.h.UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                                 extra=["--klog-file", self.klog_file, "--monitor-file",
                                        self.monitor_file] + list(extra), port=port)
        self.sims.append(sim)
        return sim

    def start_agent(self):
        cfg = self.h.base_config(self.tmp, zk=self.zk.connect_string)
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "alive_interval": 5, "timeout": 3})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": 1,
                                "timeout": 3, "token": "0123456789"})
        cfg["interval"] = {k: 1 for k in cfg["interval"]}
        # The queue holds about two minutes of every collector at 1 s on a large host: a short outage
        # waits in memory; what a longer one overflows goes to the spool (the network-fault suite
        # runs with a small queue and accounts for that path).
        cfg["package"].update({"size": 100, "frequency": 1, "queuelen": 20000})
        cfg["resend"].update({"splittime": 20})
        with open(os.path.join(ROOT, "etc", "cfg.example.json")) as f:
            cfg["collector"] = json.load(f)["collector"]
        self.agent = self.h.Agent(["-c", self.h.write_config(self.tmp, cfg)], cwd=self.tmp)
        if not self.agent.wait_for_stdout("[main] start agent success", timeout=60):
            raise RuntimeError("agent did not start: " + self.agent.stderr()[-2000:])
        self.agent_runs.append([time.time(), None])

    def stop_agent(self, sig):
        # Let go of it first: the monitor must not take the exit that follows for a death.
        agent, self.agent = self.agent, None
        code = agent.stop(sig, timeout=120)
        self.agent_runs[-1][1] = time.time()
        agent.out.close()
        agent.err.close()
        return code

    def poll_received(self):
        """Reads what the sims wrote since the last call."""
        now = time.time()
        for path in [sim.out_path for sim in self.sims]:
            for req in self.tail.new(path):
                if req["method"] != UPDATE or "status" in req:
                    continue
                for m in req["request"].get("MetricValues", []):
                    if m["Metric"] not in ("sys.host.kernel.log", "sys.host.agent.alive"):
                        continue
                    if m["Metric"] == "sys.host.kernel.log" and m.get("Value", 0) != 1:
                        continue
                    key = (m["Metric"], m.get("Tags", ""), m["Timestamp"])
                    self.received[key] += 1
                    self.first_seen.setdefault(key, now)

    def monitor(self, stop):
        while not stop.wait(1):
            self.poll_received()
            a = self.agent
            if a is None:
                continue
            if a.proc.poll() is not None and self.unexpected_exit is None and self.agent is a:
                self.unexpected_exit = "agent exited with %s" % a.proc.returncode
                log(self.unexpected_exit)
                continue
            try:
                with open("/proc/%d/status" % a.proc.pid) as f:
                    st = dict(l.split(":", 1) for l in f if ":" in l)
                self.samples.append((time.time(), int(st["VmRSS"].split()[0]),
                                     int(st["Threads"])))
            except (OSError, KeyError, ValueError):
                pass

    def fault(self, name, seconds, begin, end):
        log("fault:", name, "(%d s)" % seconds)
        t0 = time.time()
        begin()
        time.sleep(seconds)
        end()
        self.fault_log.append((name, t0, time.time()))

    # ---- one cycle of faults
    def cycle(self):
        port = self.sim.port

        def restart_sim(extra=()):
            self.sim.stop()
            self.sim = self.new_sim(port, extra)

        self.fault("transfer refusing 30 sends", 10,
                   lambda: restart_sim(["--fail-next", "30", "--fail-method", UPDATE]),
                   lambda: restart_sim())
        time.sleep(5)
        self.fault("transfer down 45 s", 45, self.sim.crash, lambda: restart_sim())
        time.sleep(5)
        self.fault("transfer slow (4 s replies, 3 s time-out)", 15,
                   lambda: restart_sim(["--delay-ms", "4000"]), lambda: restart_sim())
        time.sleep(5)
        self.fault("one ZooKeeper server down", 10, lambda: self.zk.stop_member(0),
                   lambda: self.zk.start(0))
        time.sleep(5)

        def ensemble_up():
            for i in range(3):
                self.zk.start(i, wait=False)
            for i in range(3):
                self.zk.wait_serving(i, 60)
        self.fault("whole ensemble down 20 s", 20, self.zk.stop, ensemble_up)
        time.sleep(10)

        def move():
            old = self.sim
            self.sim = self.new_sim(self.h.free_port())
            old.stop()
            port_box[0] = self.sim.port
        port_box = [port]
        self.fault("upstream moves to a new address", 10, move, lambda: None)
        port = port_box[0]

        def outage_and_restart():
            self.sim.crash()
            time.sleep(4)
            log("SIGTERM during the outage:", self.stop_agent(signal.SIGTERM))
            time.sleep(3)
            self.start_agent()
        self.fault("SIGTERM during an outage, restart", 6, outage_and_restart,
                   lambda: restart_sim())

    def run(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "agent-soak-log", "/var/log"],
                       check=True)
        open(MESSAGES, "w").close()
        self.zk = self.h.ZooKeeperEnsemble(3)
        stop_monitor = threading.Event()
        try:
            self.sim = self.new_sim(self.h.free_port())
            self.start_agent()
            monitor = threading.Thread(target=self.monitor, args=(stop_monitor,), daemon=True)
            monitor.start()
            self.writer.start()
            t_end = time.time() + self.args.minutes * 60
            time.sleep(10)
            cycles = 0
            while cycles == 0 or time.time() + 200 < t_end:
                self.cycle()
                cycles += 1
            time.sleep(10)
            self.writer.stop()
            main_lines = self.writer.lines()
            log("waiting for delivery of", len(main_lines), "lines")
            self.wait_for(main_lines, self.args.drain)
            main = self.account(main_lines)

            # SIGKILL, accounted apart: lines written from here on.
            first_kill_seq = len(self.writer.lines())
            self.writer.start()
            time.sleep(12)
            log("SIGKILL")
            kill_at = time.time()
            agent, self.agent = self.agent, None  # the kill is no death either
            agent.proc.kill()
            agent.proc.wait()
            self.agent_runs[-1][1] = time.time()
            time.sleep(3)
            self.start_agent()
            time.sleep(12)
            self.writer.stop()
            kill_lines = self.writer.lines()[first_kill_seq:]
            self.wait_for(kill_lines, 60)
            killed = self.account(kill_lines)
            killed["killed_at"] = round(kill_at, 1)
            # What a SIGKILL loses of the collectors' records: those in the queue and the batch,
            # i.e. the last second or so before the kill.
            self.poll_received()
            alive = {stamp for (m, _, stamp) in self.received if m == "sys.host.agent.alive"}
            killed["agent_alive_seconds_missing_in_the_10_s_before_the_kill"] = [
                int(s - kill_at) for s in range(int(kill_at) - 10, int(kill_at))
                if s not in alive]
            self.stop_agent(signal.SIGTERM)
        finally:
            stop_monitor.set()
            if self.agent is not None:
                self.agent.kill()
            for s in (getattr(self, "sim", None),):
                if s is not None:
                    s.stop()
            self.zk.stop()
        self.poll_received()
        return self.report(main, killed, cycles)

    def wait_for(self, lines, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.poll_received()
            if self.account(lines)["lost"] == 0:
                return
            time.sleep(1)

    def fault_at(self, t):
        """The fault under way when a line was written (or in the 5 s after it ended)."""
        for name, begin, end in self.fault_log:
            if begin <= t < end + 5:
                return name
        return "no fault"

    def account(self, lines):
        """Per line: the received records of its rule stamped at or after it was written and
        before the rule's next line. Totals, and the same per fault kind."""
        total = self.records.account(lines, self.received, self.first_seen, group=self.fault_at)
        total["per_fault"] = total.pop("per_group")
        return total

    def report(self, main, killed, cycles):
        alive = sorted(stamp for (m, _, stamp) in self.received if m == "sys.host.agent.alive")
        alive_dups = sum(n - 1 for (m, _, _), n in self.received.items()
                         if m == "sys.host.agent.alive")
        gaps = 0
        gap_ranges = []  # [first, last] seconds after the soak began
        t0 = self.agent_runs[0][0] if self.agent_runs else 0
        alive_set = set(alive)
        for start, end in self.agent_runs:
            if end is None:
                continue
            for s in range(int(start) + 3, int(end) - 1):
                if s in alive_set:
                    continue
                gaps += 1
                if gap_ranges and gap_ranges[-1][1] == int(s - t0) - 1:
                    gap_ranges[-1][1] = int(s - t0)
                else:
                    gap_ranges.append([int(s - t0), int(s - t0)])
        rss = [s[1] for s in self.samples]
        threads = [s[2] for s in self.samples]
        out = {
            "cycles": cycles,
            "faults": [{"fault": n, "from_s": round(a - t0, 1), "seconds": round(b - a, 1)}
                       for n, a, b in self.fault_log],
            "kernel_log_records": main,
            "sigkill_window": killed,
            "agent_alive_records": {"received": len(alive), "duplicates": alive_dups,
                                    "seconds_without_a_record": gaps,
                                    "gaps_after_start_s": gap_ranges[:30]},
            "rss_kib": {"start": rss[0], "max": max(rss), "end": rss[-1]} if rss else None,
            "threads": {"start": threads[0], "max": max(threads), "end": threads[-1]}
            if threads else None,
            "agent_died": self.unexpected_exit,
        }
        return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", default=os.path.join(ROOT, "build/release/src/agent/agent"))
    ap.add_argument("--sim", default=os.path.join(ROOT,
                                                 "build/release/tools/upstream-sim/upstream-sim"))
    ap.add_argument("--minutes", type=float, default=2,
                    help="fault time; one cycle always runs, more while 200 s remain")
    ap.add_argument("--drain", type=float, default=240,
                    help="longest wait for delivery after the faults")
    ap.add_argument("--json", help="write the figures here too")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("soak: needs root (a private mount namespace with a tmpfs on /var/log)")
        return 77
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    import records
    code = records.rerun_in_mount_namespace("AGENT_SOAK_NS")
    if code is not None:
        return code
    result = Driver(args).run()
    text = json.dumps(result, indent=2)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text + "\n")
    ok = result["kernel_log_records"]["lost"] == 0 and result["agent_died"] is None
    print("soak:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
