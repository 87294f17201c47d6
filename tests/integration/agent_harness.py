# SPDX-License-Identifier: Apache-2.0
"""Helpers for whole-process tests: the built agent binary, temporary configurations."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import zk_server  # noqa: E402

AGENT_BIN = os.environ.get("AGENT_BIN", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_config(tmp, **overrides):
    """A complete configuration whose files all live under `tmp`; HTTP off, ZooKeeper unreachable."""
    cfg = {
        "ip": "127.0.0.2",
        "zk": "127.0.0.1:1",
        "heartbeat": {"ns": "/ns/heartbeat", "timeout": 3, "alive_interval": 60},
        "transfer": {"ns": "/ns/transfer", "enabled": False, "interval": 60, "timeout": 3},
        "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
        "log": {"logdir": os.path.join(tmp, "log"), "logprefix": "agent", "logsuffix": ".log",
                "logsize": 10, "logtotalsize": 100, "loglevel": "INFO", "logretention": 86400},
        "http": {"enabled": False, "listen_port": free_port()},
        "package": {"size": 100, "frequency": 1, "queuelen": 1000},
        "resend": {"enabled": True, "splittime": 60, "retentiontime": 3600,
                   "datadir": os.path.join(tmp, "spool"), "datadirgray": os.path.join(tmp, "gray")},
    }
    cfg.update(overrides)
    return cfg


def write_config(tmp, cfg, name="cfg.json"):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        json.dump(cfg, f)
    return path


def kernel_record_time(tmp):
    """The stamp of the kernel-log position the agent saved in `tmp`/log (0 while it has none)."""
    try:
        with open(os.path.join(tmp, "log", "kernel.record")) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def wait_until(predicate, timeout=20, every=0.05):
    """The first true value of `predicate()`, polled until `timeout` seconds have passed; its
    last value (false) after that."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(every)
    return predicate()


def run(args, timeout=30, **kw):
    return subprocess.run([AGENT_BIN] + args, capture_output=True, text=True, timeout=timeout, **kw)


class Agent:
    """The agent as a child process with its standard output and error collected in files."""

    def __init__(self, args, cwd=None, env=None, binary=None):
        """`binary`: another build of the agent than AGENT_BIN (the release build)."""
        self.dir = tempfile.mkdtemp(prefix="agent_proc_")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([binary or AGENT_BIN] + args, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, cwd=cwd,
                                     env=dict(os.environ, **(env or {})))

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_for_stdout(self, text, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stdout():
                return True
            if self.proc.poll() is not None:
                return text in self.stdout()
            time.sleep(0.05)
        return False

    def stop(self, sig, timeout=20):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.err.close()


UPSTREAM_SIM_BIN = os.environ.get("UPSTREAM_SIM_BIN", "")


def watch_list_args(tmp, processes, ports, rules):
    """Writes the stand-in RozavErovor service's answers under `tmp`: the watched processes (name,
    type: 1 by program name, 2 by argument), ports and kernel-log rules (name pattern, short name);
    returns the upstream-sim arguments that serve them."""
    monitor = os.path.join(tmp, "monitor.json")
    with open(monitor, "w") as f:
        json.dump({"MonitorProcesses": [{"ProcessName": n, "ProcessType": t} for n, t in processes],
                   "MonitorPorts": list(ports)}, f)
    klog = os.path.join(tmp, "klog.json")
    with open(klog, "w") as f:
        json.dump([{"Id": i + 1, "Name": name, "ShortName": short}
                   for i, (name, short) in enumerate(rules)], f)
    return ["--monitor-file", monitor, "--klog-file", klog]


class ZooKeeper:
    """Debian's ZooKeeper server on 127.0.0.1 with a private data directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="agent_zk_")
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "data"))
        cfg = os.path.join(self.dir, "zoo.cfg")
        # Sessions of at least 30 s, whatever a client asks for: a loaded machine may hold a
        # client's pings back for seconds, and a lost session is not what these tests test.
        zk_server.write_config(cfg, os.path.join(self.dir, "data"), self.port,
                               extra="minSessionTimeout=30000\nmaxSessionTimeout=60000\n")
        self.log = open(os.path.join(self.dir, "zk.log"), "w")
        self.proc = subprocess.Popen(zk_server.command(cfg), stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            if "Mode: " in self.ask("srvr"):
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("ZooKeeper did not start")

    def ask(self, word):
        return ZooKeeper.ask_port(self.port, word)

    @staticmethod
    def ask_port(port, word):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(word.encode())
                return s.recv(4096).decode(errors="replace")
        except OSError:
            return ""

    @property
    def connect_string(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class ZooKeeperEnsemble:
    """Three (or n) of Debian's ZooKeeper servers on 127.0.0.1 forming one ensemble; members can be
    stopped and started again with their data."""

    def __init__(self, n=3):
        self.dir = tempfile.mkdtemp(prefix="agent_zkens_")
        held = []
        for _ in range(3 * n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            held.append(s)
        ports = [s.getsockname()[1] for s in held]
        for s in held:
            s.close()
        self.client_ports = ports[0::3]
        servers = zk_server.servers([(ports[3 * i + 1], ports[3 * i + 2]) for i in range(n)])
        self.procs = [None] * n
        self.logs = [None] * n
        for i in range(n):
            zk_server.write_member(os.path.join(self.dir, "s%d" % (i + 1)), i + 1,
                                   self.client_ports[i], servers)
        for i in range(n):
            self.start(i, wait=False)
        deadline = time.time() + 60
        for i in range(n):
            if not self.wait_serving(i, deadline - time.time()):
                self.stop()
                raise RuntimeError("ZooKeeper ensemble member %d did not serve" % (i + 1))

    def start(self, i, wait=True):
        member = os.path.join(self.dir, "s%d" % (i + 1))
        self.logs[i] = open(os.path.join(member, "zk.log"), "a")
        self.procs[i] = subprocess.Popen(zk_server.command(os.path.join(member, "zoo.cfg")),
                                         stdout=self.logs[i], stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        return self.wait_serving(i, 60) if wait else True

    def mode(self, i):
        for line in ZooKeeper.ask_port(self.client_ports[i], "srvr").splitlines():
            if line.startswith("Mode: "):
                return line[6:]
        return ""

    def wait_serving(self, i, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.mode(i) in ("leader", "follower"):
                return True
            time.sleep(0.1)
        return False

    def stop_member(self, i):
        if self.procs[i] is not None and self.procs[i].poll() is None:
            self.procs[i].kill()
            self.procs[i].wait()
        if self.logs[i] is not None:
            self.logs[i].close()
            self.logs[i] = None

    @property
    def connect_string(self):
        return ",".join("127.0.0.1:%d" % p for p in self.client_ports)

    def stop(self):
        for i in range(len(self.procs)):
            self.stop_member(i)


class UpstreamSim:
    """The stand-in upstream as a child process, registered in ZooKeeper."""

    def __init__(self, zk, transfer_path, hbs_path, extra=(), port=0):
        """`port` 0 picks a free one; a given port lets a restarted stand-in keep its address."""
        self.dir = tempfile.mkdtemp(prefix="agent_sim_")
        self.port = port
        self.out_path = os.path.join(self.dir, "received.jsonl")
        self.stdout = open(os.path.join(self.dir, "stdout"), "w+")
        self.proc = subprocess.Popen(
            [UPSTREAM_SIM_BIN, "--listen", "127.0.0.1:%d" % port, "--zk", zk, "--transfer-path",
             transfer_path, "--hbs-path", hbs_path, "--out", self.out_path] + list(extra),
            stdout=self.stdout, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            self.stdout.seek(0)
            if "upstream-sim listening on" in self.stdout.read():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("upstream-sim did not start")

    def received(self):
        """The requests received so far, as parsed JSON lines."""
        if not os.path.exists(self.out_path):
            return []
        with open(self.out_path) as f:
            text = f.read()
        # The stand-in may be writing a line right now: only whole lines count.
        whole = text[:text.rfind("\n") + 1]
        return [json.loads(line) for line in whole.splitlines() if line.strip()]

    def wait_for(self, predicate, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = self.received()
            if predicate(lines):
                return lines
            time.sleep(0.1)
        return None

    def crash(self):
        """Gone without deregistering: its node stays until its ZooKeeper session expires."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.stdout.closed:
            self.stdout.close()


def run_module_in_mount_namespace(test, module, timeout=300):
    """Runs the unittest module `module` (next to this file) as root inside a private mount
    namespace, where it may mount over host paths; skips `test` where that is not possible."""
    import sys
    import unittest
    here = os.path.dirname(os.path.abspath(__file__))
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root for a private mount namespace")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs",
                            "probe", "/mnt"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise unittest.SkipTest("no private mount namespace here: " + probe.stderr.strip())
    res = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-m",
                          "unittest", "-v", module], cwd=here, capture_output=True, text=True,
                         timeout=timeout)
    test.assertEqual(res.returncode, 0, res.stdout + res.stderr)
    test.assertIn("OK", res.stderr)
    test.assertNotIn("skipped", res.stderr)
