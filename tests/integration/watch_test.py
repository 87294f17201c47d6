# SPDX-License-Identifier: Apache-2.0
"""Watched processes and ports from the stand-in RozavErovor's answer files, end to end: the agent
fetches the lists, watches a sleeping and a busy child, reports ports, top processes and its own
health, and stops reporting a name removed from the file."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from agent_harness import Agent, UpstreamSim, ZooKeeper, base_config, free_port, write_config


def records(lines):
    return [m for l in lines if l["method"] == "/tessel3.Transfer/Update"
            for m in l["request"].get("MetricValues", [])]


def status_bytes(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def vm_rss_bytes(pid):
    return status_bytes(pid, "VmRSS")


def process_start(pid):
    """Unix time the process started, from its stat file and the boot time."""
    with open("/proc/%d/stat" % pid) as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        btime = int([l.split()[1] for l in f if l.startswith("btime ")][0])
    return btime + start_ticks / os.sysconf("SC_CLK_TCK")


class WatchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="agent_watch_")
        self.monitor = os.path.join(self.tmp, "monitor.json")
        self.klog = os.path.join(self.tmp, "klog.json")
        with open(self.klog, "w") as f:
            json.dump([], f)
        # A sleeping child watched by its program name, a busy one by its argument text.
        self.sleeper = subprocess.Popen(["sleep", "1000"])
        self.addCleanup(self.sleeper.wait)
        self.addCleanup(self.sleeper.kill)
        self.busy = subprocess.Popen([sys.executable, "-c", "while True: pass",
                                      "agent-watch-busy-marker"])
        self.addCleanup(self.busy.wait)
        self.addCleanup(self.busy.kill)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.addCleanup(self.listener.close)
        self.open_port = self.listener.getsockname()[1]
        self.closed_port = free_port()
        self.write_monitor(["sleep", "agent-watch-busy-marker", "no-such-program-xyz"])
        self.zk = ZooKeeper()
        self.addCleanup(self.zk.stop)
        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat",
                               extra=["--monitor-file", self.monitor, "--klog-file", self.klog,
                                      "--fail-next", "1", "--fail-method",
                                      "/tessel3.Transfer/Update"])
        self.addCleanup(self.sim.stop)

    def write_monitor(self, names):
        types = {"sleep": 1, "agent-watch-busy-marker": 2, "no-such-program-xyz": 1}
        with open(self.monitor + ".tmp", "w") as f:
            json.dump({"MonitorProcesses": [{"ProcessName": n, "ProcessType": types[n]}
                                            for n in names],
                       "MonitorPorts": [self.open_port, self.closed_port]}, f)
        os.rename(self.monitor + ".tmp", self.monitor)

    def test_watched_processes_ports_top_and_self(self):
        cfg = base_config(self.tmp, zk=self.zk.connect_string)
        cfg["heartbeat"].update({"ns": "/ns/heartbeat", "alive_interval": 2})
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": 1,
                                "token": "0123456789"})
        cfg["interval"] = {k: 1 for k in cfg["interval"]}
        cfg["package"].update({"size": 100, "frequency": 1})
        # A spool directory whose name a shell would split, holding 1.5 MiB that is not spool data.
        spool = os.path.join(self.tmp, "spool dir;x")
        os.makedirs(os.path.join(spool, "kept"))
        with open(os.path.join(spool, "kept", "blob"), "wb") as f:
            f.write(b"\0" * (3 << 19))
        cfg["resend"]["datadir"] = spool
        agent = Agent(["-c", write_config(self.tmp, cfg)], cwd=self.tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=90),
                        agent.stderr())
        rss_at_start = vm_rss_bytes(agent.proc.pid) >> 20
        sleeper_tag = "process=sleep,pid=%d,type=cmd" % self.sleeper.pid
        busy_tag = "process=agent-watch-busy-marker,pid=%d,type=arg" % self.busy.pid

        def latest(rs, metric, tag):
            vals = [r for r in rs if r["Metric"] == metric and r.get("Tags") == tag]
            return vals[-1] if vals else None

        def complete(lines):
            rs = records(lines)
            return (latest(rs, "sys.host.process.cpu.usage", busy_tag)
                    and latest(rs, "sys.host.process.rss", sleeper_tag)
                    and latest(rs, "sys.host.process.alive", "process=no-such-program-xyz,type=cmd")
                    and latest(rs, "sys.host.port.alive", "port=%d" % self.closed_port)
                    and latest(rs, "sys.host.agent.memory.used", None)
                    and latest(rs, "sys.host.filled.data.volume", None)
                    and [r for r in rs if r["Metric"] == "sys.host.agent.retry"
                         and r.get("Value", 0) >= 1]
                    and [r for r in rs if r["Metric"] == "sys.host.topprocess.cpu.usage"])

        lines = self.sim.wait_for(complete, timeout=90)
        self.assertIsNotNone(lines, agent.stderr()[-2000:])
        rs = records(lines)
        now = time.time()
        self.assertEqual(latest(rs, "sys.host.process.open.file", sleeper_tag)["Value"],
                         len(os.listdir("/proc/%d/fd" % self.sleeper.pid)))
        rss = latest(rs, "sys.host.process.rss", sleeper_tag)["Value"]
        self.assertAlmostEqual(rss, vm_rss_bytes(self.sleeper.pid), delta=64 * 1024)
        start = process_start(self.sleeper.pid)
        etime = latest(rs, "sys.host.process.etime", sleeper_tag)
        # The record is stamped with the pass's start and the elapsed time is read during the
        # pass, after the collectors before it (the port listing): the elapsed time is larger by
        # that part of the pass, seconds on a loaded machine, give or take whole-second rounding.
        # A wrong unit or clock is off by far more.
        lag = (etime["Timestamp"] - start) - etime.get("Value", 0)
        self.assertLessEqual(lag, 1)  # whole seconds on one side
        self.assertGreaterEqual(lag, -30)
        self.assertGreaterEqual(latest(rs, "sys.host.process.cpu.usage", busy_tag)["Value"], 50)
        self.assertEqual(latest(rs, "sys.host.process.alive",
                                "process=no-such-program-xyz,type=cmd").get("Value", 0), 0)
        self.assertEqual(latest(rs, "sys.host.port.alive", "port=%d" % self.open_port)["Value"], 1)
        self.assertEqual(latest(rs, "sys.host.port.alive",
                                "port=%d" % self.closed_port).get("Value", 0), 0)
        top = [r["Tags"] for r in rs if r["Metric"] == "sys.host.topprocess.cpu.usage"]
        self.assertTrue(any("pid=%d," % self.busy.pid in t for t in top), top)
        self.assertFalse(any(",process=top," in t for t in top), top)
        self.assertEqual(latest(rs, "sys.host.agent.alive", None)["Value"], 1)
        # Resident MiB when the record was taken. The resident size moves both ways meanwhile (a
        # sanitizer build grows by MiB in a minute and gives pages back), so the record must lie
        # between half the size at the start and the peak so far (VmHWM, which never falls): a
        # wrong unit is off by a factor of 1024.
        mem = latest(rs, "sys.host.agent.memory.used", None).get("Value", 0)
        self.assertGreaterEqual(mem, rss_at_start // 2)
        self.assertLessEqual(mem, (status_bytes(agent.proc.pid, "VmHWM") >> 20) + 1)
        self.assertLess(now - etime["Timestamp"], 30)
        # The one forced failure of a send was retried once, and the retry is counted.
        failed = [l for l in lines if l["method"] == "/tessel3.Transfer/Update" and "status" in l]
        self.assertEqual(len(failed), 1)
        retries = [r.get("Value", 0) for r in rs if r["Metric"] == "sys.host.agent.retry"]
        self.assertEqual(retries[-1], 1, retries)
        self.assertEqual(latest(rs, "sys.host.filled.data.volume", None).get("Value", 0), 1)

        # The name removed from the answer stops being reported within two sync periods (2 s
        # each): records stamped later than that carry no tag of it.
        self.write_monitor(["agent-watch-busy-marker", "no-such-program-xyz"])
        cut = time.time() + 2 * 2 + 1
        later = self.sim.wait_for(
            lambda ls: [r for r in records(ls)
                        if r["Timestamp"] >= cut + 1 and r.get("Tags") == busy_tag], timeout=40)
        self.assertIsNotNone(later)
        after = [r for r in records(later) if r["Timestamp"] >= cut]
        self.assertTrue(after)
        self.assertFalse([r for r in after if "process=sleep" in r.get("Tags", "")])
        self.assertTrue([r for r in after if r.get("Tags") == busy_tag])


if __name__ == "__main__":
    unittest.main()
