# SPDX-License-Identifier: Apache-2.0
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


def link_speed(iface):
    """The interface's link speed in Mbit/s as /sys gives it (0 when it gives none)."""
    try:
        with open("/sys/class/net/%s/speed" % iface) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def admitted_ifaces(prefixes):
    """Interfaces of /proc/net/dev that the prefix list admits and that carried a packet."""
    out = set()
    with open("/proc/net/dev") as f:
        for line in f:
            if ":" not in line:
                continue
            name, rest = line.split(":", 1)
            name, fields = name.strip(), rest.split()
            if len(fields) != 16 or (fields[1] == "0" and fields[9] == "0"):
                continue
            if prefixes and not any(name.startswith(p) for p in prefixes):
                continue
            out.add(name)
    return out


def admitted_disks(device_name):
    """Block devices of /proc/diskstats that were read and that the device lists admit."""
    white = device_name.get("whitelist") or []
    black = device_name.get("blacklist") or []
    out = set()
    with open("/proc/diskstats") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 4 or fields[3] == "0":
                continue
            if any_match(white, fields[2]) and not any_match(black, fields[2]):
                out.add(fields[2])
    return out


def open_file_max():
    """The smaller of file-max and the "* hard nofile" limit of limits.conf (file-max without one)."""
    with open("/proc/sys/fs/file-max") as f:
        global_max = float(f.read().split()[0])
    with open("/etc/security/limits.conf") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 4 and fields[:3] == ["*", "hard", "nofile"]:
                return min(global_max, float(fields[3]))
    return global_max


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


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

    def test_host_records_arrive_and_match_this_machine(self):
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

        def incomplete(lines):
            rs = self.records(lines)
            cpu_tags = {r["Tags"][4:] for r in rs if r["Metric"] == "sys.host.cpu.usage"}
            mem = {r["Metric"] for r in rs if r["Metric"].startswith("sys.host.memory.")}
            fs = {r["Tags"] for r in rs if r["Metric"] == "sys.host.disk.df.used"}
            return ((["cpu=" + c for c in sorted(cpus - cpu_tags)]) +
                    (["memory (%d of 8 kinds)" % len(mem)] if len(mem) != 8 else []) +
                    (["file systems (%d of %d)" % (len(fs), len(mounts))]
                     if len(fs) < len(mounts) else []))

        # The consumer starts after a random delay of up to 9 s, then sends every second.
        lines = self.sim.wait_for(lambda lines: not incomplete(lines), timeout=20)
        self.assertIsNotNone(lines, "not complete %.1f s after start: %s" % (
            time.time() - started, incomplete(self.sim.received())))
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

        # The rate collectors and the other host collectors. Block-device records need two
        # one-second samples; the first one after start is kept (the kernel release the lines
        # are checked against is known from the first reading on).
        ifaces = admitted_ifaces(cfg["collector"]["ifaceprefix"])
        self.assertTrue(ifaces, "no admitted interface with traffic on this machine")
        disks = admitted_disks(cfg["collector"]["diskstats"]["deviceName"])
        self.assertTrue(disks, "no admitted block device that was read on this machine")
        single = ["sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min",
                  "sys.host.open.file.used", "sys.host.open.file.used.percent",
                  "sys.host.open.file.max", "sys.host.tcp.establish.count",
                  "sys.host.tcp.timewait.count", "sys.host.tcp.closewait.count",
                  "sys.host.process.count.percent", "sys.host.process.count"]

        def tagged(rs, prefix, key):
            kinds = {}
            for r in rs:
                if r["Metric"].startswith(prefix) and r.get("Tags", "").startswith(key + "="):
                    kinds.setdefault(r["Tags"][len(key) + 1:], set()).add(r["Metric"])
            return kinds

        def missing(lines):
            rs = self.records(lines)
            net = tagged(rs, "sys.host.net.", "iface")
            io = tagged(rs, "sys.host.disk.io.", "device")
            names = {r["Metric"] for r in rs}
            return (["iface=" + i for i in sorted(ifaces) if len(net.get(i, ())) != 12] +
                    ["device=" + d for d in sorted(disks) if len(io.get(d, ())) != 8] +
                    [n for n in single if n not in names])

        lines = self.sim.wait_for(lambda lines: not missing(lines),
                                  timeout=max(1.0, started + 20 - time.time()))
        self.assertIsNotNone(lines, "missing %.1f s after start: %s" % (
            time.time() - started, missing(self.sim.received())))
        rs = self.records(lines)
        latest = {}
        for r in rs:
            latest[(r["Metric"], r.get("Tags", ""))] = r.get("Value", 0)  # the latest pass wins
        # Only admitted interfaces and devices, with rates that are not negative.
        self.assertEqual(set(tagged(rs, "sys.host.net.", "iface")), ifaces)
        self.assertEqual(set(tagged(rs, "sys.host.disk.io.", "device")), disks)
        for r in rs:
            if r["Metric"] in ("sys.host.net.in.percent", "sys.host.net.out.percent"):
                # A share of the link speed the interface reports: a virtual one may report -1
                # (unknown), which the collector uses as it stands, so its shares take that sign;
                # no speed (or 0) gives 0.
                speed = link_speed(r["Tags"][len("iface="):])
                if speed > 0:
                    self.assertGreaterEqual(r.get("Value", 0), 0, r)
                elif speed < 0:
                    self.assertLessEqual(r.get("Value", 0), 0, r)
                else:
                    self.assertEqual(r.get("Value", 0), 0, r)
            elif r["Metric"].startswith(("sys.host.net.", "sys.host.disk.io.")):
                self.assertGreaterEqual(r.get("Value", 0), 0, r)
            if r["Metric"] == "sys.host.disk.io.util":
                self.assertLessEqual(r.get("Value", 0), 100, r)
        for name in ["sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min"]:
            self.assertGreaterEqual(latest[(name, "")], 0, name)
        # A record's value is a double, written without a fraction when it has none: compared as one
        # (file-max may be 2^63 - 1, which Python would otherwise hold as an exact int).
        self.assertEqual(float(latest[("sys.host.open.file.max", "")]), open_file_max())
        self.assertGreater(latest[("sys.host.open.file.used", "")], 0)
        # The agent's own ZooKeeper session is an established TCP connection.
        self.assertGreaterEqual(latest[("sys.host.tcp.establish.count", "")], 1)
        # The host's threads include at least the agent's own.
        self.assertGreaterEqual(latest[("sys.host.process.count", "")],
                                thread_count(agent.proc.pid))
        with open("/proc/sys/kernel/pid_max") as f:
            pid_max = int(f.read())
        count = latest[("sys.host.process.count", "")]
        self.assertAlmostEqual(latest[("sys.host.process.count.percent", "")],
                               count * 100 / pid_max, delta=0.051)

        for r in rs:
            self.assertEqual((r["Endpoint"], r["Frequency"]), ("127.0.0.2", 1), r)
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        log = ""
        for name in os.listdir(os.path.join(self.tmp, "log")):
            with open(os.path.join(self.tmp, "log", name), errors="replace") as f:
                log += f.read()
        self.assertIn("[main] start agent success", log)
        self.assertNotIn("InValid kernel version", log)


if __name__ == "__main__":
    unittest.main()
