# SPDX-License-Identifier: Apache-2.0
"""The agent's CPU while it follows a kernel log that rsyslogd writes at a given rate: logger feeds
numbered kernel lines (three in four match a rule), the agent runs with the shipped 60-s interval,
and its user + system time over each run is given as a share of one core. Several builds given
(comma-separated) follow the same file at the same time, so that they are compared on the same
lines and the same load. Needs root: it runs itself in a private mount namespace whose /var/log
is a tmpfs.

  python3 bench/klog_cpu.py --agent build/release/src/agent/agent[,other/agent] \\
      --sim build/release/tools/upstream-sim/upstream-sim [--rates 200,5000] [--seconds 60] \\
      [--template RSYSLOG_TraditionalFileFormat] [--json out.json]

The traditional file format is the default so that builds that read only it can be compared; pass
RSYSLOG_FileFormat for Debian 12's RFC 3339 one."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--rates", default="200,5000")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--template", default="RSYSLOG_TraditionalFileFormat")
    ap.add_argument("--json")
    args = ap.parse_args()
    if os.environ.get("AGENT_BENCH_IN_NS") != "1":
        env = dict(os.environ, AGENT_BENCH_IN_NS="1")
        return subprocess.call(["unshare", "-m", "--propagation", "private", sys.executable]
                               + sys.argv, env=env)
    os.environ["AGENT_BIN"] = os.path.abspath(args.agent)
    os.environ["UPSTREAM_SIM_BIN"] = os.path.abspath(args.sim)
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    from agent_harness import (Agent, UpstreamSim, ZooKeeper, base_config, watch_list_args,
                               write_config)
    import syslog_ns

    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "agent-bench-log", "/var/log"],
                   check=True)
    tmp = tempfile.mkdtemp(prefix="agent_klog_cpu_")
    zk = ZooKeeper()
    sim = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                      extra=watch_list_args(tmp, [], [], syslog_ns.RULES)
                      + ["--keep-requests", "0"])
    rs = syslog_ns.Rsyslog("/var/log/messages", args.template)
    feeder = syslog_ns.Feeder()
    agents = []
    out = {"template": args.template, "seconds": args.seconds, "runs": []}
    try:
        for i, binary in enumerate(args.agent.split(",")):
            home = os.path.join(tmp, "agent%d" % i)
            os.makedirs(home)
            cfg = base_config(home, zk=zk.connect_string)
            cfg["ip"] = "127.0.0.%d" % (10 + i)
            cfg["heartbeat"].update({"ns": "/ns/heartbeat", "alive_interval": 2})
            cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": 60,
                                    "token": "0123456789"})
            cfg["package"].update({"queuelen": 100000})
            agent = Agent(["-c", write_config(home, cfg)], cwd=home,
                          binary=os.path.abspath(binary))
            agents.append((binary, home, agent))
            if not agent.wait_for_stdout("[main] start agent success", timeout=60):
                raise RuntimeError("agent did not start: " + agent.stderr())
        deadline = time.time() + 120
        while not all(os.path.exists(os.path.join(h, "log", "kernel.record"))
                      for _, h, _ in agents):
            if time.time() > deadline:
                raise RuntimeError("an agent never read the log")
            feeder.write(10, 100)
            time.sleep(0.5)
        for rate in [int(r) for r in args.rates.split(",")]:
            count = int(rate * args.seconds)
            before = [cpu_seconds(a.proc.pid) for _, _, a in agents]
            before_rs = cpu_seconds(rs.proc.pid)
            start = time.monotonic()
            feeder.write(count, rate)
            took = time.monotonic() - start
            for (binary, _, a), b in zip(agents, before):
                row = {"agent": binary, "rate": rate, "lines": count, "seconds": round(took, 1),
                       "agent_cpu_percent": round(100 * (cpu_seconds(a.proc.pid) - b) / took, 2),
                       "rsyslogd_cpu_percent": round(
                           100 * (cpu_seconds(rs.proc.pid) - before_rs) / took, 2)}
                out["runs"].append(row)
                print("%(agent)s: %(rate)d lines/s for %(seconds).1f s: %(agent_cpu_percent).2f "
                      "%% of a core (rsyslogd %(rsyslogd_cpu_percent).2f %%)" % row, flush=True)
    finally:
        for _, _, a in agents:
            a.kill()
        feeder.close()
        rs.stop()
        sim.stop()
        zk.stop()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
