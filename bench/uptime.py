#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Months of uptime in hours: the release agent with every collector interval at 1 s, watch lists
from the stand-in RozavErovor service, a Transfer server that restarts again and again (each start
registers a new sequential ZooKeeper node, each stop removes it) and a reload of the configuration
every few seconds. The agent's anonymous memory (RssAnon) and threads are sampled every minute and
given by hour: what the agent keeps should be flat after the first hour.

  bench/uptime.py --agent build/release/src/agent/agent \
      --sim build/release/tools/upstream-sim/upstream-sim --hours 6 --json /tmp/uptime.json

--churn-every and --reload-every set the pace of the events (seconds); a short run at a fast
pace (--hours 0.25 --churn-every 1 --reload-every 0.2) gives the memory each event leaves.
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


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def log(msg):
    print("[uptime %s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def summarize(args, samples, counts, status):
    """The figures of the run so far: by hour, first and last, memory per event."""
    hour = 3600
    by_hour = []
    for h in range(int(args.hours + 0.999)):
        part = [x for x in samples if h * hour <= x["s"] < (h + 1) * hour]
        if part:
            by_hour.append({"hour": h + 1, "anon_kib_median": statistics.median(
                x["anon_kib"] for x in part), "anon_kib_last": part[-1]["anon_kib"],
                "threads_max": max(x["threads"] for x in part),
                "restarts": part[-1]["churn"], "reloads": part[-1]["reloads"]})
    first, last = samples[0], samples[-1]
    events_churn = last["churn"] - first["churn"]
    events_reload = last["reloads"] - first["reloads"]
    out = {"hours": args.hours, "complete": status is not None, "exit_status": status,
           "by_hour": by_hour,
           "anon_kib_first": first["anon_kib"], "anon_kib_last": last["anon_kib"],
           "restarts": counts["churn"], "reloads": counts["reload"],
           "reloads_failed": counts["reload_failed"],
           "anon_bytes_per_event": round((last["anon_kib"] - first["anon_kib"]) * 1024 /
                                         max(1, events_churn + events_reload), 1),
           "samples": samples}
    return out


def write_json(path, out):
    # Written after every sample, so that a run cut short still leaves its figures.
    with open(path + ".tmp", "w") as f:
        json.dump(out, f, indent=1)
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--hours", type=float, default=6)
    ap.add_argument("--churn-every", type=float, default=5)
    ap.add_argument("--reload-every", type=float, default=2)
    ap.add_argument("--sample-every", type=float, default=60)
    ap.add_argument("--json")
    args = ap.parse_args()
    os.environ["AGENT_BIN"] = os.path.abspath(args.agent)
    os.environ["UPSTREAM_SIM_BIN"] = os.path.abspath(args.sim)
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    from agent_harness import (Agent, UpstreamSim, ZooKeeper, base_config, watch_list_args,
                               write_config)

    tmp = tempfile.mkdtemp(prefix="agent_uptime_")
    sleepers = [subprocess.Popen(["sleep", "7001000"]), subprocess.Popen(["sleep", "7002000"])]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    extra = watch_list_args(tmp, [("sleep", 1), ("7001000", 2), ("no-such-program", 1)],
                            [listener.getsockname()[1], 1],
                            [("Out of memory", "oom"), ("segfault at", "segv")])
    extra += ["--keep-requests", "0"]
    zk = ZooKeeper()
    sim = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat", extra=extra)
    stop = threading.Event()
    counts = {"churn": 0, "reload": 0, "reload_failed": 0}
    agent = None
    try:
        with open(os.path.join(ROOT, "etc", "cfg.example.json")) as f:
            example = json.load(f)
        cfg = base_config(tmp, zk=zk.connect_string)
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "enabled": True, "alive_interval": 1})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": 1,
                                "token": "0123456789"})
        cfg["interval"] = {k: 1 for k in example["interval"]}
        cfg["collector"] = example["collector"]
        cfg["http"]["enabled"] = True
        port = cfg["http"]["listen_port"]
        agent = Agent(["-c", write_config(tmp, cfg)], cwd=tmp)
        if not agent.wait_for_stdout("[main] start agent success", timeout=60):
            raise RuntimeError("agent did not start: " + agent.stderr())
        pid = agent.proc.pid
        log("agent %d started; %.2f h, a Transfer restart every %.1f s, a reload every %.1f s"
            % (pid, args.hours, args.churn_every, args.reload_every))

        def churn():
            while not stop.is_set():
                s = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                                extra=["--keep-requests", "0"])
                stop.wait(args.churn_every / 2)
                s.stop()
                counts["churn"] += 1
                stop.wait(args.churn_every / 2)

        def reload():
            url = "http://127.0.0.1:%d/api/reload" % port
            while not stop.wait(args.reload_every):
                try:
                    with urllib.request.urlopen(url, timeout=10) as r:
                        r.read()
                    counts["reload"] += 1
                except OSError:
                    counts["reload_failed"] += 1

        workers = [threading.Thread(target=churn), threading.Thread(target=reload)]
        for w in workers:
            w.start()
        samples = []
        start = time.time()
        end = start + args.hours * 3600
        while time.time() < end:
            if agent.proc.poll() is not None:
                raise RuntimeError("agent ended: %s" % agent.stderr()[-2000:])
            samples.append({"s": round(time.time() - start, 1),
                            "anon_kib": status_kib(pid, "RssAnon"),
                            "rss_kib": status_kib(pid, "VmRSS"),
                            "threads": threads(pid), "churn": counts["churn"],
                            "reloads": counts["reload"]})
            if len(samples) % 10 == 1:
                log("%.0f s: anon %d KiB, threads %d, %d restarts, %d reloads"
                    % (samples[-1]["s"], samples[-1]["anon_kib"], samples[-1]["threads"],
                       counts["churn"], counts["reload"]))
            if args.json:
                write_json(args.json, summarize(args, samples, counts, None))
            time.sleep(min(args.sample_every, max(0.1, end - time.time())))
        stop.set()
        for w in workers:
            w.join()
        status = agent.stop(15, timeout=60)
    finally:
        stop.set()
        if agent is not None:
            agent.kill()
        sim.stop()
        zk.stop()
        for p in sleepers:
            p.kill()

    out = summarize(args, samples, counts, status)
    by_hour = out["by_hour"]
    first, last = samples[0], samples[-1]
    for row in by_hour:
        log("hour %(hour)d: anon median %(anon_kib_median)d KiB, last %(anon_kib_last)d KiB, "
            "threads at most %(threads_max)d, %(restarts)d restarts, %(reloads)d reloads" % row)
    log("exit status %s; anon %d -> %d KiB over %d restarts and %d reloads"
        % (status, first["anon_kib"], last["anon_kib"], counts["churn"], counts["reload"]))
    if args.json:
        write_json(args.json, out)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
