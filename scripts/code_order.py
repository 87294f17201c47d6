#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the list of functions the running agent executes after its start-up, for the release
link to place them side by side (cmake/code_order.txt).

The agent's resident code is not what it runs but the pages around it: the kernel maps 64 KiB
around each first touch of a file page, and the functions a steady agent uses are spread over
most of its text. Placed together they fill fewer pages. The agent's own code has a section per
function; Debian's static archives have one text section per source file, which moves whole.

Two runs of the release agent under valgrind's callgrind (which counts every function executed),
side by side: one at the shipped intervals with the HTTP API on and idle, counted over two cycles
once the first has run; one with every interval at 1 s, watched processes, ports and kernel-log
rules, the HTTP API answering each of its routes, and the upstream failing a few calls (spooling
and resending), counted from the start line on. The list holds the first run's functions, then
the rest of the second's: what an agent at the shipped intervals runs shares the fewest pages.

  python3 scripts/code_order.py --agent build/release/src/agent/agent \\
      --sim build/release/tools/upstream-sim/upstream-sim [--minutes 3] [--out cmake/code_order.txt]
"""
import argparse
import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def executed_functions(path):
    """Mangled names of the functions with a cost in a callgrind output file."""
    names = {}  # compressed name ids, defined at their first use by "fn=" or "cfn="
    current = None
    seen = set()
    name_re = re.compile(r"^(c?fn)=\((\d+)\)(?: (.*))?$")
    with open(path, errors="replace") as f:
        for line in f:
            m = name_re.match(line.rstrip("\n"))
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                if m.group(1) == "fn":
                    current = names.get(m.group(2))
                continue
            # a cost line ("<line> <cost>...") of the current function
            fields = line.split()
            if current and fields and fields[0][:1] in "0123456789+-*" and \
                    any(x != "0" for x in fields[1:]):
                seen.add(current)
    # "name'2" is a second context of the same function; "0x..." code without a symbol
    return {re.sub(r"'\d+$", "", n) for n in seen if not n.startswith("0x")}


def http(port, method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()
    except OSError:
        pass


def profile(args, harness, steady, result):
    """Runs one profile (steady: the shipped intervals, else everything at 1 s) and stores the
    names of the functions executed in result[steady]."""
    Agent, UpstreamSim, ZooKeeper, base_config, write_config, watch_list_args = harness
    tmp = tempfile.mkdtemp(prefix="agent_order_")
    procs = []
    extra = []
    if not steady:
        procs.append(subprocess.Popen(["sleep", "7001000"]))
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        extra = watch_list_args(tmp, [("sleep", 1), ("7001000", 2)], [listener.getsockname()[1], 1],
                                [("Out of memory", "oom")])
        # the first sends fail: spooled, then resent
        extra += ["--fail-next", "30", "--fail-method", "/tessel3.Transfer/Update"]
    zk = ZooKeeper()
    sim = UpstreamSim(zk.connect_string, "/ns/transfer", "/ns/heartbeat", extra=extra)
    out_file = os.path.join(tmp, "callgrind.out")
    agent = None
    try:
        cfg = base_config(tmp, zk=zk.connect_string)
        with open(os.path.join(ROOT, "etc", "cfg.example.json")) as f:
            example = json.load(f)
        every = example["interval"]["cpu"] if steady else 1
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "enabled": True, "alive_interval": every})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": every,
                                "token": "0123456789"})
        cfg["interval"] = {k: every for k in cfg["interval"]}
        cfg["http"]["enabled"] = True
        if steady:
            cfg["collector"] = example["collector"]
            cfg["package"] = example["package"]
        else:
            cfg["resend"]["splittime"] = 1
        port = cfg["http"]["listen_port"]
        agent = Agent(["--tool=callgrind", "--instr-atstart=no", "--demangle=no",
                       "--callgrind-out-file=" + out_file, os.path.abspath(args.agent),
                       "-c", write_config(tmp, cfg)], cwd=tmp, binary="valgrind")
        if not agent.wait_for_stdout("[main] start agent success", timeout=300):
            raise RuntimeError("agent did not start: " + agent.stderr()[-2000:])
        # the code pages are let go right after the start line, and again after the first cycle
        time.sleep(every + 15 if steady else 5)
        subprocess.run(["callgrind_control", "--instr=on", str(agent.proc.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        end = time.monotonic() + (2 * every + 10 if steady else args.minutes * 60)
        record = json.dumps([{"Metric": "app.req", "Endpoint": "web1", "Value": 1,
                              "Tags": "a=b", "Timestamp": int(time.time())}]).encode()
        upload = json.dumps({"Token": "0123456789", "MetricValues": [
            {"Metric": "app.req", "Endpoint": "web1", "Value": 1, "Timestamp": int(time.time()),
             "Step": 60, "CounterType": "GAUGE", "Tags": "a=b"}]}).encode()
        while time.monotonic() < end:
            if not steady:
                for path in ("/api", "/api/config", "/api/collect", "/api/version", "/api/stats",
                             "/api/metrics", "/api/cache"):
                    http(port, "GET", path)
                http(port, "POST", "/api/update", record)
                http(port, "POST", "/api/upload", upload)
            time.sleep(10)
        subprocess.run(["callgrind_control", "--dump", str(agent.proc.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while not glob.glob(out_file + ".*") and time.monotonic() < deadline:
            time.sleep(1)
        dumps = sorted(glob.glob(out_file + ".*"))
        if not dumps:
            raise RuntimeError("callgrind wrote no dump")
        result[steady] = executed_functions(dumps[0])
    finally:
        if agent is not None:
            agent.proc.send_signal(signal.SIGKILL)
            agent.kill()
        for p in procs:
            p.kill()
            p.wait()
        sim.stop()
        zk.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--out", default=os.path.join(ROOT, "cmake", "code_order.txt"))
    args = ap.parse_args()
    os.environ["AGENT_BIN"] = os.path.abspath(args.agent)
    os.environ["UPSTREAM_SIM_BIN"] = os.path.abspath(args.sim)
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    from agent_harness import (Agent, UpstreamSim, ZooKeeper, base_config, watch_list_args,
                               write_config)
    harness = (Agent, UpstreamSim, ZooKeeper, base_config, write_config, watch_list_args)

    result = {}
    runs = [threading.Thread(target=profile, args=(args, harness, steady, result))
            for steady in (True, False)]
    for t in runs:
        t.start()
    for t in runs:
        t.join()
    if set(result) != {True, False}:
        sys.exit("a profile failed (its error is above)")
    steady, broad = result[True], result[False]
    with open(args.out, "w") as f:
        f.write("".join(n + "\n" for n in sorted(steady)))
        f.write("".join(n + "\n" for n in sorted(broad - steady)))
    print("%d functions at the shipped intervals, %d more -> %s" %
          (len(steady), len(broad - steady), args.out))


if __name__ == "__main__":
    main()
