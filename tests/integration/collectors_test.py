"""Host collectors end to end: every interval at 1 s, records checked against this machine."""
import json
import os
import re
import signal
import tempfile
import time
import unittest

from agent_harness import Agent, UpstreamSim, ZooKeeper, base_config, write_config

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def example_collector_section():
    with open(os.path.join(SOURCE_DIR, "etc", "cfg.example.json")) as f:
        return json.load(f)["collector"]


def any_match(patterns, text):
    return any(re.search(p, text) for p in patterns or [])


def admitted_mounts(filesys):
    """(device, mount point) of the mounts the lists admit and that have a size, as the agent
    lists them: a /dev device once, under its shortest mount point."""
    def lists(key):
        l = filesys.get(key) or {}
        return l.get("whitelist") or [], l.get("blacklist") or []
    dev_w, dev_b = lists("mountDevice")
    mp_w, mp_b = lists("mountPoint")
    fs_w, fs_b = lists("fileSystem")
    entries = []
    with open("/proc/mounts") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 4:
                continue
            dev, mp, fs = fields[:3]
            if not (any_match(dev_w, dev) or any_match(mp_w, mp) or any_match(fs_w, fs)):
                continue
            if any_match(dev_b, dev) or any_match(mp_b, mp) or any_match(fs_b, fs):
                continue
            if dev.startswith("/dev"):
                known = [e for e in entries if e[0] == dev]
                if known:
                    if len(mp.encode()) < len(known[0][1].encode()):
                        known[0][1] = mp
                    continue
            entries.append([dev, mp])
    out = set()
    for dev, mp in entries:
        try:
            if os.statvfs(mp).f_blocks > 0:
                out.add((dev, mp))
        except OSError:
            pass
    return out


def meminfo():
    values = {}
    with open("/proc/meminfo") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                values[parts[0].rstrip(":")] = int(parts[1])
    return values


class HostCollectorsTest(unittest.TestCase):
    def setUp(self):
        self.zk = ZooKeeper()
        self.addCleanup(self.zk.stop)
        self.sim = UpstreamSim(self.zk.connect_string, "/ns/transfer", "/ns/heartbeat")
        self.addCleanup(self.sim.stop)
        self.tmp = tempfile.mkdtemp(prefix="agent_host_")

    @staticmethod
    def records(lines):
        return [m for l in lines if l["method"] == "/tessel3.Transfer/Update"
                for m in l["request"].get("MetricValues", [])]

    def test_cpu_memory_and_file_system_records_within_five_seconds(self):
        cfg = base_config(self.tmp, zk=self.zk.connect_string)
        cfg["transfer"].update({"ns": "/ns/transfer", "enabled": True, "interval": 1,
                                "token": "0123456789"})
        cfg["interval"] = {k: 1 for k in cfg["interval"]}
        cfg["collector"] = example_collector_section()
        cfg["package"].update({"size": 100, "frequency": 1})
        agent = Agent(["-c", write_config(self.tmp, cfg)], cwd=self.tmp)
        self.addCleanup(agent.kill)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=30),
                        agent.stderr())
        started = time.time()

        with open("/proc/stat") as f:
            cpus = {line.split()[0] for line in f if line.startswith("cpu")}
        mounts = admitted_mounts(cfg["collector"]["filesys"])
        self.assertTrue(mounts, "no admitted mount with a size on this machine")

        def complete(lines):
            rs = self.records(lines)
            cpu_tags = {r["Tags"][4:] for r in rs if r["Metric"] == "sys.host.cpu.usage"}
            mem = {r["Metric"] for r in rs if r["Metric"].startswith("sys.host.memory.")}
            fs = {r["Tags"] for r in rs if r["Metric"] == "sys.host.disk.df.used"}
            return cpus <= cpu_tags and len(mem) == 8 and len(fs) >= len(mounts)

        lines = self.sim.wait_for(complete, timeout=5)
        self.assertIsNotNone(lines, "not complete %.1f s after start" % (time.time() - started))
        rs = self.records(lines)

        # One CPU record set per CPU line of /proc/stat, ten kinds each, shares within 0..100.
        for cpu in cpus:
            kinds = {r["Metric"] for r in rs if r.get("Tags") == "cpu=" + cpu}
            self.assertEqual(len(kinds), 10, cpu)
        for r in rs:
            if r["Metric"] == "sys.host.cpu.idle":
                self.assertTrue(0 <= r.get("Value", 0) <= 100, r)
        self.assertIn("sys.host.cpu.softirq.higher50", {r["Metric"] for r in rs})

        # Memory: used + free is the total, and free is close to what the kernel reports now.
        mi = meminfo()
        mem = {}
        for r in rs:
            if r["Metric"].startswith("sys.host.memory."):
                mem[r["Metric"]] = r.get("Value", 0)  # the latest pass wins
        total_kb = mi["MemTotal"]
        self.assertAlmostEqual(mem["sys.host.memory.used"] + mem["sys.host.memory.free"],
                               total_kb, delta=1)
        available = mi.get("MemAvailable", mi["MemFree"] + mi["Buffers"] + mi["Cached"])
        self.assertLess(abs(mem["sys.host.memory.free"] - available), total_kb * 0.05)
        self.assertAlmostEqual(mem["sys.host.memory.used.percent"] +
                               mem["sys.host.memory.free.percent"], 100, delta=0.11)
        self.assertEqual(mem["sys.host.memory.swap.used"] + mem["sys.host.memory.swap.free"],
                         mi["SwapTotal"])

        # File systems: exactly the admitted mounts that have a size.
        fs = {r["Tags"] for r in rs if r["Metric"] == "sys.host.disk.df.used"}
        self.assertEqual(fs, {"device=%s,mount=%s" % m for m in mounts})
        for r in rs:
            self.assertEqual((r["Endpoint"], r["Frequency"]), ("127.0.0.2", 1), r)
        self.assertEqual(agent.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main()
