#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fleet benchmark: N agents (each with its own 127.1.x.y address, working directory, spool and
HTTP port) against a three-server ZooKeeper ensemble, K upstream-sims registered as Transfer
servers and one upstream-sim registered as the RozavErovor service, through a fixed schedule:

  warm-up, steady state (balance, ZooKeeper load, per-agent cost; the agents' five-minute
  name-service refresh falls in it), one Transfer server stopped with SIGTERM (it deregisters
  itself), the same server started again on the same address, the whole ensemble stopped for
  longer than the agents' 3-s session time-out and started again, a second Transfer server
  stopped (do the agents still hear of list changes?), then a tail for delivery of what was
  collected before the cut.

The agents run the shipped configuration (etc/cfg.example.json) with their own address, files
and HTTP port; --transfer-interval changes transfer.interval (see its help for what it costs).

Everything runs inside a private network, mount and PID namespace that the script makes for
itself: traffic stays on that namespace's loopback, ports cannot collide with anything else on
the machine, the TCP counters of /proc/net/snmp count only the fleet's connections, and when the
script ends for any reason the kernel ends every process left in the namespace (the script is
that namespace's init and reaps what is orphaned there, as init would). The host's
cgroup tree is covered with an empty tmpfs there, so the agents do not join the host's agent CPU
group (all N of them would share one group's weight, and the group of any agent running outside).
The ZooKeeper servers run at niceness -10, the sims and the measuring threads at -5 and the
agents at 0: the servers stand in for hosts of their own, which in a real fleet the agents' CPU
does not reach; on one 2-core machine 200 agents would otherwise starve them.

Where the figures come from:
  which server an agent uses   the sims' request logs (the Ip field of each Update)
  ZooKeeper load               mntr of the three servers, once a second (reads: the
                               read_per_namespace count of the "ns" namespace)
  sessions of each agent       cons of the three servers joined with ss -tnp (socket -> pid)
  connection attempts          ActiveOpens of the namespace's TCP counters, less the script's own
                               connections; failed ZooKeeper attempts also from the ZooKeeper
                               client's error lines in each agent's standard error
  per-agent cost               /proc/<pid>/stat and statm over the steady window
  lost records                 sys.host.agent.alive: one per agent per interval.agent seconds;
                               every missing tick up to the cut counts

  bench/fleet.py --agent build/release/src/agent/agent \\
      --sim build/release/tools/upstream-sim/upstream-sim [--agents 200] [--transfers 5] \\
      [--minutes 10] [--json out.json] [--keep]
Needs root (namespaces). Exit status 0 when every agent stayed up and no alive record was lost.
"""
import argparse
import collections
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import records  # noqa: E402
import zk_server  # noqa: E402
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
UPDATE = "/tessel3.Transfer/Update"
ALIVE = "sys.host.agent.alive"
ZK_PORTS = [2181, 2182, 2183]
SIM_PORT = 7000
HTTP_BASE = 20000
TRANSFER_NS = "/ns/transfer"
HBS_NS = "/ns/heartbeat"
NS_REFRESH = 300  # the agent's name-service refresh period

# Nominal phase lengths in seconds; --minutes scales the ones marked scalable.
PHASES = {"warmup": 110, "steady": 210, "after_stop": 60, "after_start": 60, "zk_down": 20,
          "recover_max": 120, "after_recover": 20, "tail": 75}
# Least lengths: the 60-s collection groups make their first pass 61-121 s after the start.
SCALABLE = {"warmup": 80, "steady": 20, "after_stop": 30, "after_start": 30, "after_recover": 10}


class Interrupted(Exception):
    pass


def log(*args):
    print("[fleet %s]" % time.strftime("%H:%M:%S"), *args, flush=True)


def pct(values, q):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def rnd(x, n=1):
    return None if x is None else round(x, n)


# ---------------------------------------------------------------------------------------------
# The script's own TCP connections, so that they can be taken out of the namespace's counters.
class OwnConnects:
    def __init__(self):
        self.mu = threading.Lock()
        self.total = 0

    def note(self):
        with self.mu:
            self.total += 1


OWN = OwnConnects()

# Processes the script started itself (their exit codes are read through Popen).
MANAGED = set()


def at_nice(level, cmd):
    """`cmd` run at niceness `level` (nice(1) adds to the caller's own)."""
    return ["nice", "-n", str(level - os.getpriority(os.PRIO_PROCESS, 0))] + cmd


def popen(cmd, **kw):
    p = subprocess.Popen(cmd, **kw)
    MANAGED.add(p.pid)
    return p


def reap_orphans():
    """The script is init of its PID namespace: processes orphaned there (the members of an agent
    pipeline killed at its time-out) are reaped here, as init would. Returns how many."""
    n = 0
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in MANAGED:
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == os.getpid():
            try:
                os.waitpid(int(name), os.WNOHANG)
                n += 1
            except ChildProcessError:
                pass
    return n


def ask_zk(port, word, timeout=2.0):
    """A four-letter word to the server on 127.0.0.1:port; "" when nothing answers."""
    OWN.note()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(word.encode())
            chunks = []
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
            return b"".join(chunks).decode(errors="replace")
    except OSError:
        return ""


def parse_mntr(text):
    """The figures of mntr; None from a server that does not serve (it answers with a sentence)."""
    out = {}
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) == 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return out if "zk_num_alive_connections" in out else None


CONS_LINE = re.compile(r"/127\.0\.0\.1:(\d+)\[\d+\]\((.*)\)")


def parse_cons(text):
    """Client port -> session id (0 while the connection has no session)."""
    out = {}
    for line in text.splitlines():
        m = CONS_LINE.search(line)
        if not m:
            continue
        sid = 0
        for kv in m.group(2).split(","):
            if kv.startswith("sid="):
                sid = int(kv[4:], 16)
        out[int(m.group(1))] = sid
    return out


_STAMPS = {}


def agent_log(ag):
    """The lines of an agent's own log files (not fatal.log), oldest file first."""
    logdir = os.path.join(ag.dir, "log")
    for name in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
        if not name.endswith(".log") or name == "fatal.log":
            continue
        with open(os.path.join(logdir, name), errors="replace") as f:
            yield from f


def local_stamp(text):
    """Unix time of a local "YYYY-mm-dd HH:MM:SS" (cached: log lines repeat their seconds)."""
    t = _STAMPS.get(text)
    if t is None:
        t = _STAMPS[text] = time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))
    return t


def tcp_counters():
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Tcp:")]
    return dict(zip(lines[0][1:], (int(x) for x in lines[1][1:])))


ADDR = re.compile(r"^\[?(?:::ffff:)?([0-9.]+)\]?:(\d+)$")


def ss_established():
    """(local ip, local port, peer ip, peer port, pid) of every established TCP socket."""
    out = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True, text=True,
                         timeout=20).stdout
    rows = []
    for line in out.splitlines():
        addrs = []
        pid = None
        for tok in line.split():
            m = ADDR.match(tok)
            if m:
                addrs.append((m.group(1), int(m.group(2))))
            elif tok.startswith("users:"):
                p = re.search(r"pid=(\d+)", tok)
                pid = int(p.group(1)) if p else None
        if len(addrs) >= 2:
            rows.append((addrs[0][0], addrs[0][1], addrs[1][0], addrs[1][1], pid))
    return rows


# ---------------------------------------------------------------------------------------------
class Ensemble:
    """Three of Debian's ZooKeeper servers on 127.0.0.1 (client ports 2181-2183) forming one
    ensemble, with their data kept across stops."""

    def __init__(self, top):
        self.dir = os.path.join(top, "zk")
        n = len(ZK_PORTS)
        servers = zk_server.servers([(2888 + i, 3888 + i) for i in range(n)])
        self.procs = [None] * n
        for i in range(n):
            # tickTime 500 ms: sessions from 1 s to 10 s, so the agents get the 3 s they ask for.
            # maxClientCnxns=0: every agent connects from 127.0.0.1.
            zk_server.write_member(os.path.join(self.dir, "s%d" % (i + 1)), i + 1, ZK_PORTS[i],
                                   servers)

    def start(self, i):
        member = os.path.join(self.dir, "s%d" % (i + 1))
        logf = open(os.path.join(member, "zk.log"), "a")
        # Niceness -10: the servers stand in for hosts of their own, which the agents' CPU (their
        # reconnect loops included) does not reach.
        self.procs[i] = popen(at_nice(-10, zk_server.command(os.path.join(member, "zoo.cfg"))),
                              stdout=logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        logf.close()

    def start_all(self):
        for i in range(len(ZK_PORTS)):
            self.start(i)

    def mode(self, i):
        for line in ask_zk(ZK_PORTS[i], "srvr", timeout=1).splitlines():
            if line.startswith("Mode: "):
                return line[6:].strip()
        return ""

    def wait_serving(self, timeout, need=3):
        """Waits until `need` servers serve; returns the time that happened, or None."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if sum(self.mode(i) in ("leader", "follower") for i in range(len(ZK_PORTS))) >= need:
                return time.time()
            time.sleep(0.2)
        return None

    def kill_all(self):
        for p in self.procs:
            if p is not None and p.poll() is None:
                p.kill()
        for p in self.procs:
            if p is not None:
                p.wait()

    @property
    def connect_string(self):
        return ",".join("127.0.0.1:%d" % p for p in ZK_PORTS)


class Sim:
    """One upstream-sim on its own loopback address, registered under `ns`; a restart keeps the
    address, the port and the request log (appended to)."""

    def __init__(self, binary, top, name, ip, zk, ns_flag, ns):
        self.binary, self.name, self.ip, self.zk = binary, name, ip, zk
        self.ns_flag, self.ns = ns_flag, ns
        self.dir = os.path.join(top, name)
        os.makedirs(self.dir)
        self.out_path = os.path.join(self.dir, "received.jsonl")
        self.proc = None
        self.addr = "%s:%d" % (ip, SIM_PORT)

    def start(self):
        stdout_path = os.path.join(self.dir, "stdout")
        with open(stdout_path, "a") as out:
            start_offset = out.tell()
            # Niceness -5: a server host of its own, like ZooKeeper's.
            self.proc = popen(at_nice(-5, [
                self.binary, "--listen", self.addr, "--advertise-ip", self.ip, "--zk", self.zk,
                self.ns_flag, self.ns, "--out", self.out_path, "--keep-requests", "100"]),
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(stdout_path) as f:
                f.seek(start_offset)
                if "upstream-sim listening on" in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("upstream-sim %s did not start (see %s)" % (self.name, stdout_path))

    def stop(self):
        """SIGTERM: the sim deletes its ZooKeeper node, then stops serving."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class AgentProc:
    def __init__(self, i, top, args, zk):
        self.i = i
        self.ip = "127.1.%d.%d" % (i // 200, i % 200 + 10)
        self.port = HTTP_BASE + i
        self.dir = os.path.join(top, "agents", "a%03d" % i)
        os.makedirs(self.dir)
        with open(os.path.join(ROOT, "etc", "cfg.example.json")) as f:
            cfg = json.load(f)
        # The shipped configuration, pointed at the fleet: its own address, files and port.
        cfg["ip"] = self.ip
        cfg["zk"] = zk
        cfg["plugin"]["dir"] = os.path.join(self.dir, "plugin")
        cfg["heartbeat"]["ns"] = HBS_NS
        cfg["transfer"].update({"ns": TRANSFER_NS, "interval": args.transfer_interval,
                                "token": "0123456789"})
        cfg["log"]["logdir"] = os.path.join(self.dir, "log")
        cfg["http"]["listen_port"] = self.port
        cfg["resend"]["datadir"] = os.path.join(self.dir, "spool")
        cfg["resend"]["datadirgray"] = os.path.join(self.dir, "spool-gray")
        self.alive_interval = cfg["interval"]["agent"]
        self.send_period = cfg["package"]["frequency"]
        self.cfg_path = os.path.join(self.dir, "cfg.json")
        with open(self.cfg_path, "w") as f:
            json.dump(cfg, f, indent=1)
        self.binary = args.agent
        self.proc = None
        self.exit = None  # (time, code) when it ended on its own

    def start(self):
        with open(os.path.join(self.dir, "stdout"), "w") as out, \
                open(os.path.join(self.dir, "stderr"), "w") as err:
            self.proc = popen(at_nice(0, [self.binary, "-c", self.cfg_path]), stdout=out,
                                         stderr=err, stdin=subprocess.DEVNULL, cwd=self.dir)
        self.started = time.time()

    def started_ok(self):
        try:
            with open(os.path.join(self.dir, "stdout")) as f:
                return "[main] start agent success" in f.read()
        except OSError:
            return False


def proc_figures(pid):
    """(own CPU s, children CPU s, RSS bytes, threads) or None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/statm" % pid) as f:
            rss = int(f.read().split()[1]) * PAGE
        return ((int(fields[11]) + int(fields[12])) / TICK,
                (int(fields[13]) + int(fields[14])) / TICK, rss, int(fields[17]))
    except (OSError, IndexError, ValueError):
        return None


# ---------------------------------------------------------------------------------------------
class Fleet:
    def __init__(self, args):
        self.args = args
        self.top = tempfile.mkdtemp(prefix="agent_fleet_")
        self.events = []  # (name, unix time)
        self.stop_flag = threading.Event()
        self.mu = threading.Lock()
        # What the sims received, from their request logs.
        self.tail = records.JsonlTail()
        self.poll_mu = threading.Lock()
        self.by_pid = {}
        self.shut = False
        self.reaped = 0
        self.census = {}
        self.deliveries = collections.defaultdict(list)  # ip -> [(seen, sim index, records)]
        self.failed_calls = collections.Counter()  # sim name -> calls answered with an error
        self.alive = collections.defaultdict(collections.Counter)  # ip -> stamp -> times
        self.records_by_ip = collections.Counter()
        self.hbs_calls = collections.Counter()  # method -> calls
        # Once-a-second ZooKeeper and TCP figures, and the session / connection samples.
        self.zk_rows = []  # (t, [mntr dict or None per server], tcp counters)
        self.session_rows = []  # (t, {agent index: sid or 0}, {agent index: set of sim addrs})
        self.new_transfer_conns = []  # (t, count of transfer connections not seen before)
        self.session_every = 10.0
        self.meter_rows = {}  # name -> {agent index: proc figures}
        self.agent_stats = {}

    # ---- the pieces
    def setup(self):
        a = self.args
        log("work dir", self.top)
        self.zk = Ensemble(self.top)
        self.zk.start_all()
        if self.zk.wait_serving(90) is None:
            raise RuntimeError("the ZooKeeper ensemble did not serve within 90 s")
        log("ensemble serving on", self.zk.connect_string)
        self.sims = [Sim(a.sim, self.top, "transfer%d" % k, "127.0.2.%d" % (k + 1),
                         self.zk.connect_string, "--transfer-path", TRANSFER_NS)
                     for k in range(a.transfers)]
        self.hbs = Sim(a.sim, self.top, "rozaverovor", "127.0.3.1", self.zk.connect_string,
                       "--hbs-path", HBS_NS)
        for s in self.sims + [self.hbs]:
            s.start()
        self.sim_index = {s.addr: k for k, s in enumerate(self.sims)}
        log("%d Transfer sims and one RozavErovor sim registered" % len(self.sims))
        self.agents = [AgentProc(i, self.top, a, self.zk.connect_string) for i in range(a.agents)]
        self.by_ip = {ag.ip: ag for ag in self.agents}
        self.send_period = self.agents[0].send_period
        threading.Thread(target=self.poll_loop, daemon=True).start()
        threading.Thread(target=self.sample_loop, daemon=True).start()
        threading.Thread(target=self.session_loop, daemon=True).start()
        self.t0 = time.time()
        for ag in self.agents:
            ag.start()
        self.by_pid = {ag.proc.pid: ag.i for ag in self.agents}
        self.event("agents launched")
        deadline = time.time() + 120
        pending = list(self.agents)
        while pending and time.time() < deadline:
            pending = [ag for ag in pending if not ag.started_ok() and ag.proc.poll() is None]
            time.sleep(0.5)
        bad = [ag for ag in self.agents if not ag.started_ok()]
        if bad:
            raise RuntimeError("%d agents did not start, e.g. %s: %s" % (
                len(bad), bad[0].dir, open(os.path.join(bad[0].dir, "stderr")).read()[-1500:]))
        self.event("agents started")
        log("%d agents started in %.1f s" % (len(self.agents), time.time() - self.t0))

    def event(self, name, t=None):
        self.events.append((name, time.time() if t is None else t))

    def at(self, name):
        for n, t in self.events:
            if n == name:
                return t
        return None

    def sleep_until(self, t):
        while time.time() < t:
            if self.stop_flag.is_set():
                raise Interrupted()
            self.check_agents()
            time.sleep(min(0.5, max(0.0, t - time.time())))

    def check_agents(self):
        for ag in self.agents:
            if ag.exit is None and ag.proc.poll() is not None:
                ag.exit = (time.time(), ag.proc.returncode)
                log("agent %s (pid %d) exited with %s" % (ag.ip, ag.proc.pid, ag.proc.returncode))

    # ---- collection threads
    def poll_loop(self):
        while not self.stop_flag.wait(0.25):
            try:
                self.poll_received()
            except Exception as e:  # keep polling; a torn line is read again next time
                log("poll:", e)

    def poll_received(self):
        with self.poll_mu:
            self.poll_received_locked()

    def poll_received_locked(self):
        now = time.time()
        for k, sim in enumerate(self.sims + [self.hbs]):
            for req in self.tail.new(sim.out_path):
                if sim is self.hbs:
                    self.hbs_calls[req.get("method", "?")] += 1
                    continue
                if req.get("method") != UPDATE:
                    continue
                if "status" in req:
                    self.failed_calls[sim.name] += 1
                    continue
                body = req.get("request", {})
                ip = body.get("Ip", "")
                values = body.get("MetricValues", [])
                with self.mu:
                    self.deliveries[ip].append((now, k, len(values)))
                    self.records_by_ip[ip] += len(values)
                    for m in values:
                        if m.get("Metric") == ALIVE:
                            self.alive[ip][m.get("Timestamp", 0)] += 1

    def sample_loop(self):
        """Once a second: mntr of the three servers and the namespace's TCP counters."""
        while not self.stop_flag.is_set():
            t = time.time()
            mntr = []
            for port in ZK_PORTS:
                text = ask_zk(port, "mntr", timeout=1)
                mntr.append(parse_mntr(text))
            tcp = tcp_counters()
            tcp["own"] = OWN.total
            self.zk_rows.append((t, mntr, tcp))
            self.stop_flag.wait(max(0.0, t + 1.0 - time.time()))

    def session_loop(self):
        """Every session_every seconds: which agent has a ZooKeeper session and which Transfer
        connections; and the orphans reaped."""
        prev_conns = None
        while not self.stop_flag.is_set():
            t = time.time()
            try:
                conns = self.sample_sessions(t)
                if prev_conns is not None:
                    self.new_transfer_conns.append((t, len(conns - prev_conns)))
                prev_conns = conns
                self.reaped += reap_orphans()
            except Exception as e:
                log("session sample:", e)
            self.stop_flag.wait(max(0.0, t + self.session_every - time.time()))

    def sample_sessions(self, t):
        cons = {}
        for port in ZK_PORTS:
            cons.update(parse_cons(ask_zk(port, "cons", timeout=2)))
        sids = {}
        servers = collections.defaultdict(set)
        transfer_conns = set()
        for lip, lport, pip, pport, pid in ss_established():
            i = self.by_pid.get(pid)
            if i is None:
                continue
            if pip == "127.0.0.1" and pport in ZK_PORTS:
                sid = cons.get(lport, 0)
                if sid:
                    sids[i] = sid
                else:
                    sids.setdefault(i, 0)
            elif pport == SIM_PORT and ("%s:%d" % (pip, pport)) in self.sim_index:
                servers[i].add("%s:%d" % (pip, pport))
                transfer_conns.add((lport, pip))
        self.session_rows.append((t, sids, dict(servers)))
        return transfer_conns

    def watch_census(self, name):
        """Watches held on the three servers (mntr; wchc lists data watches only, and the agents
        hold child watches) and the agents in session."""
        watches = 0
        for port in ZK_PORTS:
            m = parse_mntr(ask_zk(port, "mntr", timeout=2))
            watches += m.get("zk_watch_count", 0) if m else 0
        rows = self.session_rows[-1][1] if self.session_rows else {}
        self.census[name] = {"t": time.time(), "watches": int(watches),
                             "agents_in_session": sum(1 for v in rows.values() if v)}

    def meter(self, name):
        self.meter_rows[name] = {ag.i: proc_figures(ag.proc.pid) for ag in self.agents
                                 if ag.proc.poll() is None}
        self.meter_rows[name]["t"] = time.time()

    # ---- the schedule
    def run(self):
        p = self.phases
        self.setup()
        t0 = self.t0
        self.sleep_until(t0 + p["warmup"])
        self.event("steady begins")
        self.meter("steady begins")
        self.sleep_until(t0 + p["warmup"] + p["steady"] / 2)
        self.meter("steady middle")
        self.sleep_until(t0 + p["warmup"] + p["steady"])
        self.meter("steady ends")
        self.event("steady ends")
        self.watch_census("steady ends")

        victim = self.sims[0]
        log("stopping Transfer server", victim.addr)
        self.session_every = 1.0
        self.event("transfer stop")
        victim.stop()
        self.event("transfer stopped")
        self.sleep_until(self.at("transfer stop") + p["after_stop"])
        log("starting Transfer server", victim.addr, "again")
        self.event("transfer start")
        victim.start()
        self.event("transfer started")
        self.sleep_until(self.at("transfer start") + p["after_start"])

        log("stopping the whole ensemble for %d s" % p["zk_down"])
        self.event("ensemble down")
        self.zk.kill_all()
        self.sleep_until(self.at("ensemble down") + p["zk_down"])
        self.event("ensemble start")
        self.zk.start_all()
        t_quorum = self.zk.wait_serving(90, need=2)
        if t_quorum is None:
            raise RuntimeError("the ensemble did not form a quorum again within 90 s")
        self.event("ensemble quorum", t_quorum)
        t_all = self.zk.wait_serving(60, need=3)
        log("ensemble back: quorum %.1f s, all three %s s after the start" % (
            t_quorum - self.at("ensemble start"),
            "%.1f" % (t_all - self.at("ensemble start")) if t_all else "never"))
        deadline = self.at("ensemble start") + p["recover_max"]
        recovered = None
        while time.time() < deadline:
            self.sleep_until(time.time() + 1)
            if self.recovered_since(self.at("ensemble start")):
                recovered = time.time()
                break
        self.event("recovery seen" if recovered else "recovery wait ended")
        log("every agent delivering and in session again" if recovered else
            "not every agent recovered within %d s" % p["recover_max"])
        self.sleep_until(time.time() + p["after_recover"])
        self.watch_census("after the recovery")
        # A second Transfer server leaves, now that the ensemble has been away: the agents that
        # lost their watch learn of it only from the next refresh.
        second = self.sims[1]
        log("stopping Transfer server", second.addr)
        self.event("tail begins")
        self.event("second transfer stop")
        second.stop()
        self.event("second transfer stopped")
        self.sleep_until(self.at("tail begins") + p["tail"])
        self.session_every = 10.0
        self.cut = time.time() - 70
        self.event("cut")
        self.meter("end")
        self.query_stats()
        self.poll_received()
        with self.mu, open(os.path.join(self.top, "deliveries.json"), "w") as f:
            # When each request was seen (s after launch), for a look at an agent's cadence.
            json.dump({ip: [[round(s - self.t0, 2), k, n] for s, k, n in dl]
                       for ip, dl in self.deliveries.items()}, f)

    def recovered_since(self, t):
        """Every agent has delivered, and has been seen in session, since `t`."""
        with self.mu:
            delivered = sum(1 for ag in self.agents
                            if any(s >= t for s, _, _ in self.deliveries.get(ag.ip, [])))
        seen = set()
        for ts, sids, _ in list(self.session_rows):
            if ts >= t:
                seen.update(i for i, sid in sids.items() if sid)
        return delivered == len(self.agents) and len(seen) == len(self.agents)

    def query_stats(self):
        self.stats_at = {}
        for ag in self.agents:
            OWN.note()
            try:
                with urllib.request.urlopen("http://%s:%d/api/stats" % (ag.ip, ag.port),
                                            timeout=5) as r:
                    self.agent_stats[ag.i] = json.loads(r.read())
                self.stats_at[ag.i] = time.time()
            except (OSError, ValueError) as e:
                self.agent_stats[ag.i] = {"error": str(e)}

    def shutdown(self):
        self.stop_flag.set()
        if self.shut:
            return
        self.shut = True
        agents = getattr(self, "agents", [])
        t = time.time()
        for ag in agents:
            if ag.proc is not None and ag.proc.poll() is None:
                ag.proc.send_signal(signal.SIGTERM)
        killed = 0
        deadline = time.time() + 40
        for ag in agents:
            if ag.proc is None:
                continue
            try:
                ag.proc.wait(timeout=max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                ag.proc.kill()
                ag.proc.wait()
                killed += 1
        self.stop_report = {"seconds": round(time.time() - t, 1), "killed_after_40_s": killed,
                            "exit_codes": dict(collections.Counter(
                                str(ag.proc.returncode) for ag in agents if ag.proc))}
        for s in getattr(self, "sims", []) + ([self.hbs] if hasattr(self, "hbs") else []):
            s.stop()
        if hasattr(self, "zk"):
            self.zk.kill_all()

    # ---- figures
    def ip_server_windows(self, a, b):
        """ip -> Counter of sim index for deliveries seen in [a, b)."""
        out = {}
        with self.mu:
            for ag in self.agents:
                c = collections.Counter(k for s, k, _ in self.deliveries.get(ag.ip, [])
                                        if a <= s < b)
                out[ag.ip] = c
        return out

    def first_after(self, ip, t, sim=None, until=None):
        with self.mu:
            for s, k, _ in self.deliveries.get(ip, []):
                if s >= t and (until is None or s < until) and (sim is None or k == sim):
                    return s, k
        return None

    def last_before(self, ip, t):
        last = None
        with self.mu:
            for s, k, _ in self.deliveries.get(ip, []):
                if s < t:
                    last = (s, k)
        return last

    def zk_series(self, a, b):
        """Per-second figures from the mntr rows in [a, b): sums over the servers that answered."""
        rows = [r for r in self.zk_rows if a <= r[0] < b]
        out = []
        for prev, cur in zip([None] + rows[:-1], rows):
            t, mntr, tcp = cur
            answered = [m for m in mntr if m is not None]
            item = {"t": t, "servers": len(answered),
                    # the sampler's own connection is one of each server's alive connections
                    "connections": sum(m.get("zk_num_alive_connections", 0) - 1
                                       for m in answered),
                    "watches": sum(m.get("zk_watch_count", 0) for m in answered)}
            if prev is not None:
                dt = t - prev[0]
                reads = packets = 0.0
                complete = True
                for m0, m1 in zip(prev[1], mntr):
                    if m0 is None or m1 is None:
                        complete = False
                        continue
                    r = m1.get("zk_cnt_ns_read_per_namespace", 0) - m0.get(
                        "zk_cnt_ns_read_per_namespace", 0)
                    pk = m1.get("zk_packets_received", 0) - m0.get("zk_packets_received", 0)
                    if r < 0 or pk < 0:  # a restarted server counts from 0
                        complete = False
                        continue
                    reads += r
                    packets += pk
                item["reads"] = reads
                item["reads_per_s"] = reads / dt
                item["packets_per_s"] = packets / dt
                item["complete"] = complete
                own = tcp["own"] - prev[2]["own"]
                opens = tcp["ActiveOpens"] - prev[2]["ActiveOpens"]
                item["active_opens_per_s"] = opens / dt
                item["own_opens"] = own
                item["attempt_fails_per_s"] = (tcp["AttemptFails"] - prev[2]["AttemptFails"]) / dt
                item["other_opens_per_s"] = max(0, opens - own) / dt
            out.append(item)
        return out

    @staticmethod
    def summarize_zk(series):
        rated = [x for x in series if "reads_per_s" in x and x["complete"]]
        if not series:
            return None
        reads = [x["reads_per_s"] for x in rated]
        out = {
            "seconds": len(series),
            "sessions_mean": rnd(statistics.mean(x["connections"] for x in series)),
            "sessions_min": min(x["connections"] for x in series),
            "watches_mean": rnd(statistics.mean(x["watches"] for x in series)),
            "watches_min": min(x["watches"] for x in series),
            "watches_max": max(x["watches"] for x in series),
            "reads_total": int(sum(x["reads"] for x in rated)),
            "reads_per_s_mean": rnd(statistics.mean(reads), 2) if reads else None,
            "reads_per_s_median": rnd(statistics.median(reads), 2) if reads else None,
            "reads_per_s_peak": rnd(max(reads), 1) if reads else None,
            "packets_per_s_mean": rnd(statistics.mean(x["packets_per_s"] for x in rated))
            if rated else None,
            "packets_per_s_peak": rnd(max(x["packets_per_s"] for x in rated)) if rated else None,
        }
        if reads:
            peak = max(rated, key=lambda x: x["reads_per_s"])
            out["reads_peak_at"] = peak["t"]
        return out

    def alive_account(self):
        """Per agent: every interval.agent tick from its first alive record to the cut must have
        arrived. Returns totals and the agents with missing ticks."""
        interval = self.agents[0].alive_interval
        lost_total = dups = received = 0
        lost_agents = {}
        with self.mu:
            for ag in self.agents:
                stamps = sorted(s for s in self.alive[ag.ip] if s <= self.cut)
                dups += sum(n - 1 for n in self.alive[ag.ip].values())
                received += len(stamps)
                if not stamps:
                    # The first pass comes 1 s + up to one interval + one interval after start.
                    due = self.cut - (ag.started + 2 * interval + 1)
                    n = int(due // interval) + 1 if due >= 0 else 0
                    if n:
                        lost_agents[ag.ip] = {"first_s": None, "gaps": [[None, None, n]]}
                        lost_total += n
                    continue
                missing = []
                for x, y in zip(stamps, stamps[1:]):
                    if y - x > 1.5 * interval:
                        missing.append([int(x - self.t0), int(y - self.t0),
                                        int(round((y - x) / interval)) - 1])
                # A tick due before the cut (70 s before the last look) has had time to arrive.
                tail = self.cut - stamps[-1]
                if tail >= interval + 3 and ag.exit is None:
                    missing.append([int(stamps[-1] - self.t0), None, int((tail - 3) // interval)])
                n = sum(m[2] for m in missing)
                if n:
                    lost_total += n
                    lost_agents[ag.ip] = {"first_s": int(stamps[0] - self.t0), "gaps": missing}
        return {"interval_s": interval, "received_before_cut": received,
                "missing_ticks": lost_total, "duplicates": dups,
                "agents_with_missing": len(lost_agents),
                "examples": dict(list(sorted(lost_agents.items()))[:10])}

    def proc_summary(self):
        a, b = self.meter_rows.get("steady begins"), self.meter_rows.get("steady ends")
        if not a or not b:
            return None
        dt = b["t"] - a["t"]
        cpu, child, rss, thr = [], [], [], []
        for i, fa in a.items():
            fb = b.get(i)
            if i == "t" or fa is None or fb is None:
                continue
            cpu.append((fb[0] - fa[0]) * 1000 / dt)
            child.append((fb[1] - fa[1]) * 1000 / dt)
            rss.append(max(fa[2], fb[2], (self.meter_rows["steady middle"].get(i) or fa)[2]))
            thr.append(max(fa[3], fb[3]))
        end = self.meter_rows.get("end", {})
        rss_end = [f[2] for i, f in end.items() if i != "t" and f]
        thr_end = [f[3] for i, f in end.items() if i != "t" and f]
        mib = 2 ** 20
        return {
            "window_s": round(dt, 1), "agents": len(cpu),
            "cpu_ms_per_s": {"median": rnd(statistics.median(cpu), 2), "max": rnd(max(cpu), 2),
                             "sum": rnd(sum(cpu), 1)},
            "children_cpu_ms_per_s": {"median": rnd(statistics.median(child), 2),
                                      "max": rnd(max(child), 2), "sum": rnd(sum(child), 1)},
            "rss_mib": {"median": rnd(statistics.median(rss) / mib, 1),
                        "max": rnd(max(rss) / mib, 1)},
            "threads": {"median": statistics.median(thr), "max": max(thr)},
            "at_end": {"rss_mib_median": rnd(statistics.median(rss_end) / mib, 1)
                       if rss_end else None,
                       "rss_mib_max": rnd(max(rss_end) / mib, 1) if rss_end else None,
                       "threads_max": max(thr_end) if thr_end else None},
        }

    def zoo_client_errors(self):
        """Per second, the ZooKeeper client's error lines (every failed connection attempt writes
        one), and per agent their count. Older builds let the client write them to standard
        error; newer ones pass them to the agent's log, at most one each 10 s with the number
        held back since the last, which is counted at the time of the line that tells it."""
        pat = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}):\d+\(0x[0-9a-f]+\):"
                         r"ZOO_ERROR@(\w+)@\d+: (.*)$")
        logged = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d+\] \[ERROR\]\[zookeeper\] "
                            r"(.*?)(?: \((\d+) lines of the client left out before it\))?$")
        per_second = collections.Counter()
        per_agent = collections.Counter()
        kinds = collections.Counter()

        def count(ag, t, text, n):
            kinds[re.sub(r"\d+", "N", text)[:110]] += n
            if "Socket " not in text:
                return
            per_second[int(t)] += n
            per_agent[ag.i] += n

        for ag in self.agents:
            try:
                with open(os.path.join(ag.dir, "stderr"), errors="replace") as f:
                    for line in f:
                        m = pat.match(line)
                        if m:
                            count(ag, local_stamp(m.group(1)) + int(m.group(2)) / 1000,
                                  m.group(4), 1)
            except OSError:
                pass
            for line in agent_log(ag):
                m = logged.match(line.rstrip("\n"))
                if m:
                    inner = pat.match(m.group(2))
                    count(ag, local_stamp(m.group(1)),
                          inner.group(4) if inner else m.group(2),
                          1 + int(m.group(3) or 0))
        return per_second, per_agent, kinds

    def failed_sends(self, addr, a, b):
        """Agents' failed sends to `addr` logged in [a, b): lines and agents."""
        pat = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d+)\] \[ERROR\]\[grpc\]\[Update\] "
                         r"sender to transfer: " + re.escape(addr) + " failed")
        lines, agents = 0, set()
        for ag in self.agents:
            for line in agent_log(ag):
                m = pat.match(line)
                if m and a <= local_stamp(m.group(1)) + int(m.group(2)) / 1e6 < b:
                    lines += 1
                    agents.add(ag.i)
        return {"lines": lines, "agents": len(agents)}

    def agent_log_lines(self):
        """The agents' log lines: (unix time, agent index, pattern: numbers and addresses out)."""
        # The fraction is the microseconds, written without leading zeros.
        pat = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d+)\] \[(ERROR|WARN|INFO)\](.*)$")
        out = []
        for ag in self.agents:
            for line in agent_log(ag):
                m = pat.match(line)
                if not m:
                    continue
                t = local_stamp(m.group(1)) + int(m.group(2)) / 1e6
                text = re.sub(r"127\.\d+\.\d+\.\d+(:\d+)?", "ADDR", m.group(4))
                text = re.sub(r"0x[0-9a-f]+|[0-9a-f]{8}-[0-9a-f-]{27}|\d+", "N", text)
                out.append((t, ag.i, "[%s]%s" % (m.group(3), text[:150])))
        return out

    def stop_figures(self, victim, ts, stopped, tstart):
        """Who moved when Transfer server `victim` was stopped at `ts` (gone at `stopped`), and how
        long agents waited for their next delivery, up to `tstart`."""
        N, K = len(self.agents), len(self.sims)
        pre = {ag.ip: self.last_before(ag.ip, ts) for ag in self.agents}
        moved, on_victim, went = 0, 0, collections.Counter()
        waits_all, waits_victim, waits_other = [], [], []
        to_victim_after_stop = 0
        for ag in self.agents:
            before = pre[ag.ip]
            after = self.first_after(ag.ip, ts, until=tstart)
            if after is not None:
                waits_all.append(after[0] - ts)
                if before is None or before[1] != victim:
                    waits_other.append(after[0] - ts)
            if before is not None and before[1] == victim:
                on_victim += 1
                if after is not None:
                    waits_victim.append(after[0] - ts)
                    went[self.sims[after[1]].addr] += 1
            if before is not None and after is not None and before[1] != after[1]:
                moved += 1
            if self.first_after(ag.ip, stopped, sim=victim, until=tstart) is not None:
                to_victim_after_stop += 1
        never = N - len(waits_all)
        return {
            "server": self.sims[victim].addr,
            "agents_on_it_before": on_victim,
            "agents_that_changed_server": moved,
            "share_changed": rnd(moved / N, 3), "ideal_share": rnd(1 / K, 3),
            "moved_to": dict(went),
            "agents_without_delivery_in_window": never,
            "s_until_every_agent_delivered": rnd(max(waits_all), 1)
            if waits_all and not never else None,
            "s_until_every_moved_agent_delivered": rnd(max(waits_victim), 1)
            if waits_victim and len(waits_victim) == on_victim else None,
            "moved_agents_wait_s": {"median": rnd(pct(waits_victim, 0.5)),
                                    "max": rnd(max(waits_victim)) if waits_victim else None},
            "other_agents_wait_s": {"median": rnd(pct(waits_other, 0.5)),
                                    "max": rnd(max(waits_other)) if waits_other else None},
            "deliveries_to_stopped_server_after_stop": to_victim_after_stop,
        }

    def report(self):
        p = self.phases
        t0 = self.t0
        ev = {n: round(t - t0, 1) for n, t in self.events}
        K = len(self.sims)
        N = len(self.agents)
        rel = lambda t: None if t is None else round(t - t0, 1)
        out = {"agents": N, "transfers": K, "transfer_interval_s": self.args.transfer_interval,
               "phases_s": p, "events_s": ev}

        # 1. balance in the steady window
        a, b = self.at("steady begins"), self.at("steady ends")
        win = self.ip_server_windows(a, b)
        agents_per = collections.Counter()
        records_per = collections.Counter()
        multi = 0
        silent = 0
        for ip, c in win.items():
            if not c:
                silent += 1
                continue
            if len(c) > 1:
                multi += 1
            agents_per[c.most_common(1)[0][0]] += 1
        with self.mu:
            for ip, dl in self.deliveries.items():
                for s, k, n in dl:
                    if a <= s < b:
                        records_per[k] += n
        # How the sends of the fleet spread over time: requests per second, and the share of them
        # in the busiest half second of the send timer's cycle (package.frequency): about 0.1 when
        # the agents' timers are spread, near 1 when they all fire together.
        with self.mu:
            times = [s for dl in self.deliveries.values() for s, _, _ in dl if a <= s < b]
        per_second = collections.Counter(int(s) for s in times)
        secs = [per_second.get(x, 0) for x in range(int(a) + 1, int(b))]
        cycle = self.send_period
        slots = collections.Counter(int(((s - a) % cycle) * 2) for s in times)
        send_spread = {
            "requests_per_s_mean": rnd(statistics.mean(secs), 1) if secs else None,
            "requests_per_s_peak": max(secs) if secs else None,
            "seconds_without_request_share": rnd(sum(1 for x in secs if x == 0) / len(secs), 2)
            if secs else None,
            "send_cycle_s": cycle,
            "share_in_busiest_half_second_of_cycle": rnd(max(slots.values()) / len(times), 2)
            if times else None,
        }
        ap = [agents_per.get(k, 0) for k in range(K)]
        rp = [records_per.get(k, 0) for k in range(K)]
        out["balance"] = {
            "window_s": round(b - a, 1),
            "agents_per_server": {self.sims[k].addr: ap[k] for k in range(K)},
            "records_per_server": {self.sims[k].addr: rp[k] for k in range(K)},
            "agents_max_over_mean": rnd(max(ap) / (sum(ap) / K), 2) if sum(ap) else None,
            "records_max_over_mean": rnd(max(rp) / (sum(rp) / K), 2) if sum(rp) else None,
            "agents_on_more_than_one_server": multi,
            "agents_without_delivery": silent,
            "failed_calls_per_server": dict(self.failed_calls),
            "send_spread": send_spread,
        }

        # 2. churn: one server stopped, then started again
        victim = 0
        ts, tstart = self.at("transfer stop"), self.at("transfer start")
        stop_fig = self.stop_figures(victim, ts, self.at("transfer stopped"), tstart)
        # Time to the next delivery from an arbitrary instant of the steady window, as a yardstick
        # for the waits above (collection and the send timer alone make agents wait this long).
        mid = (a + b) / 2
        base = [self.first_after(ag.ip, mid, until=b) for ag in self.agents]
        base_waits = [x[0] - mid for x in base if x is not None]
        stop_fig["yardstick_steady_wait_s"] = {"median": rnd(pct(base_waits, 0.5)),
                                               "max": rnd(max(base_waits)) if base_waits else None}
        tend = self.at("ensemble down")

        pre2 = {ag.ip: self.last_before(ag.ip, tstart) for ag in self.agents}
        joined, changed2, first_on = 0, 0, None
        for ag in self.agents:
            f = self.first_after(ag.ip, tstart, sim=victim, until=tend)
            if f is not None:
                joined += 1
                first_on = f[0] if first_on is None else min(first_on, f[0])
            after = self.first_after(ag.ip, tstart, until=tend)
            if pre2[ag.ip] is not None and after is not None and pre2[ag.ip][1] != after[1]:
                changed2 += 1
        window_counts = self.ip_server_windows(tstart, tend)
        start_fig = {
            "server": self.sims[victim].addr,
            "window_s": round(tend - tstart, 1),
            "agents_that_delivered_to_it": joined,
            "share_to_it": rnd(joined / N, 3), "ideal_share": rnd(1 / K, 3),
            "agents_that_changed_server": changed2,
            "s_until_first_delivery_to_it": rnd(first_on - tstart) if first_on else None,
            "agents_per_server_after": dict(collections.Counter(
                self.sims[c.most_common(1)[0][0]].addr for c in window_counts.values() if c)),
        }
        # How load comes back to it: agents whose latest delivery so many minutes after its
        # start went to it (a share of 1/K is balance; --after-start 660 covers ten minutes).
        by_minute = {}
        for m in (1, 5, 10):
            t = tstart + 60 * m
            if t > tend:
                continue
            on = 0
            for ag in self.agents:
                last = self.last_before(ag.ip, t)
                if last is not None and last[0] >= tstart and last[1] == victim:
                    on += 1
            by_minute[str(m)] = on
        start_fig["agents_on_it_after_minutes"] = by_minute
        t2 = self.at("second transfer stop")
        end2 = self.zk_rows[-1][0]
        second = self.stop_figures(1, t2, self.at("second transfer stopped"), end2)
        second["window_s"] = round(end2 - t2, 1)
        z2 = self.summarize_zk(self.zk_series(t2 - 1, t2 + 60))
        second["zk_60_s"] = z2
        if z2 and "reads_peak_at" in z2:
            z2["reads_peak_after_event_s"] = round(z2.pop("reads_peak_at") - t2, 1)
        second["failed_sends_to_it"] = self.failed_sends(self.sims[1].addr, t2, end2)
        stop_fig["failed_sends_to_it"] = self.failed_sends(self.sims[0].addr, ts, tstart)
        out["churn"] = {"stop": stop_fig, "start_again": start_fig,
                        "second_stop_after_the_outage": second}
        out["watch_census"] = {k: dict(v, t=rel(v["t"])) for k, v in self.census.items()}

        # 3. ZooKeeper load
        steady = self.zk_series(a, b)
        # The agents' name-service refresh runs every 300 s after each agent's start: all at
        # once when they started together.
        refreshes = []
        last_row = self.zk_rows[-1][0] if self.zk_rows else 0
        k = 1
        while min(ag.started for ag in self.agents) + k * NS_REFRESH < last_row:
            rf = min(ag.started for ag in self.agents) + k * NS_REFRESH
            rt = max(ag.started for ag in self.agents) + k * NS_REFRESH + 10
            refreshes.append((rf, rt))
            k += 1
        quiet = [x for x in steady if not any(rf - 2 <= x["t"] <= rt for rf, rt in refreshes)]
        during = [n for n, t in self.events if any(rf - 2 <= t <= rt for rf, rt in refreshes)]
        zk = {"steady": self.summarize_zk(steady),
              "steady_without_refresh": self.summarize_zk(quiet),
              "name_service_refreshes": [
                  dict(self.summarize_zk(self.zk_series(rf - 2, rt)) or {},
                       window_s=[rel(rf), rel(rt)]) for rf, rt in refreshes],
              "events_during_refreshes": during}
        for name, t in (("60_s_after_transfer_stop", self.at("transfer stop")),
                        ("60_s_after_transfer_start", self.at("transfer start"))):
            s = self.summarize_zk(self.zk_series(t - 1, t + 60))
            if s and "reads_peak_at" in s:
                s["reads_peak_after_event_s"] = round(s["reads_peak_at"] - t, 1)
            zk[name] = s
        for key, s in zk.items():
            if isinstance(s, dict) and "reads_peak_at" in s:
                s["reads_peak_at"] = rel(s["reads_peak_at"])
        for s in zk["name_service_refreshes"]:
            if "reads_peak_at" in s:
                s["reads_peak_at"] = rel(s["reads_peak_at"])
        out["zookeeper"] = zk

        # 4. recovery after the ensemble was down
        tdown, tup = self.at("ensemble down"), self.at("ensemble start")
        tq = self.at("ensemble quorum")
        tlimit = self.at("tail begins")
        firsts, gaps = [], []
        for ag in self.agents:
            f = self.first_after(ag.ip, tup, until=tlimit)
            if f is not None:
                firsts.append(f[0] - tup)
            with self.mu:
                ss = [s for s, _, _ in self.deliveries.get(ag.ip, []) if tdown - 30 <= s <= tlimit]
            if len(ss) > 1:
                gaps.append(max(y - x for x, y in zip(ss, ss[1:])))
        sess_times = {}
        sids_before = {}
        for t, sids, _ in self.session_rows:
            # A sample takes a moment: one begun just before the stop may have seen it. A single
            # sample can miss an agent (its socket not yet listed with its process): the last
            # session seen of each agent counts.
            if t < tdown - 2:
                sids_before.update({i: sid for i, sid in sids.items() if sid})
            if t >= tup:
                for i, sid in sids.items():
                    if sid and i not in sess_times:
                        sess_times[i] = (t, sid)
        kept = sum(1 for i, (t, sid) in sess_times.items() if sids_before.get(i) == sid)
        series = self.zk_series(tdown - 5, tlimit)
        per_s_ops = [(x["t"], x.get("other_opens_per_s", 0)) for x in series]
        zoo_s, zoo_agent, zoo_kinds = self.zoo_client_errors()
        down_window = [zoo_s.get(s, 0) for s in range(int(tdown), int(tlimit))]
        new_tr = [(t, n) for t, n in self.new_transfer_conns if tdown <= t <= tlimit]
        rec = {
            "down_s": round(tup - tdown, 1),
            "quorum_after_start_s": rnd(tq - tup) if tq else None,
            "agents_delivered_after_start": len(firsts),
            "s_until_every_agent_delivered_after_start": rnd(max(firsts))
            if len(firsts) == N else None,
            "first_delivery_after_start_s": {"median": rnd(pct(firsts, 0.5)),
                                             "max": rnd(max(firsts)) if firsts else None},
            "longest_delivery_gap_around_outage_s": {"median": rnd(pct(gaps, 0.5)),
                                                     "max": rnd(max(gaps)) if gaps else None},
            "agents_in_session_again": len(sess_times),
            "s_until_every_agent_in_session": rnd(max(t for t, _ in sess_times.values()) - tup)
            if len(sess_times) == N else None,
            "session_after_start_s": {
                "median": rnd(pct([t - tup for t, _ in sess_times.values()], 0.5)),
                "max": rnd(max(t - tup for t, _ in sess_times.values())) if sess_times else None},
            "agents_that_kept_their_session": kept,
            "tcp_opens_per_s_peak": rnd(max((o for _, o in per_s_ops), default=0)),
            "tcp_opens_per_s_peak_at_s": rnd(max(per_s_ops, key=lambda x: x[1])[0] - tup)
            if per_s_ops else None,
            "tcp_opens_per_s_while_down_mean": rnd(statistics.mean(
                [o for t, o in per_s_ops if tdown + 1 <= t < tup] or [0])),
            "zk_client_failed_attempts_per_s_peak": max(down_window, default=0),
            "zk_client_failed_attempts_total": sum(down_window),
            "zk_client_failed_attempts_per_agent": {
                "median": pct([zoo_agent.get(ag.i, 0) for ag in self.agents], 0.5),
                "max": max([zoo_agent.get(ag.i, 0) for ag in self.agents], default=0)},
            "new_transfer_connections_per_s_peak": max((n for _, n in new_tr), default=0),
            "new_transfer_connections_total": sum(n for _, n in new_tr),
            "zk_after_quorum_60_s": self.summarize_zk(self.zk_series(tq, tq + 60)) if tq else None,
        }
        if rec["zk_after_quorum_60_s"] and "reads_peak_at" in rec["zk_after_quorum_60_s"]:
            rec["zk_after_quorum_60_s"]["reads_peak_after_quorum_s"] = round(
                rec["zk_after_quorum_60_s"].pop("reads_peak_at") - tq, 1)
        # Transfer connection attempts while the server was away (ZooKeeper was fine then).
        stop_series = self.zk_series(ts - 1, tstart)
        out["churn"]["stop"]["tcp_opens_per_s_peak"] = rnd(max(
            (x.get("other_opens_per_s", 0) for x in stop_series), default=0))
        out["churn"]["stop"]["tcp_failed_opens_total"] = int(sum(
            x.get("attempt_fails_per_s", 0) for x in stop_series))
        # The agents' own stamps: independent of the sampler, which a saturated machine delays.
        rec["zk_client_failures_per_s_by_5_s"] = [
            [int(x - tup), round(sum(zoo_s.get(y, 0) for y in range(x, x + 5)) / 5)]
            for x in range(int(tdown) - 5, int(tlimit), 5)]
        with self.mu:
            # Agents in session per second from the session samples.
            rec["agents_in_session_samples"] = [
                [rnd(t - tup), sum(1 for v in sids.values() if v)]
                for t, sids, _ in self.session_rows if tdown - 3 <= t <= tlimit]
        rec["timeline"] = [
            {"s": rnd(x["t"] - tup), "zk_servers": x["servers"], "sessions": x["connections"],
             "reads_per_s": rnd(x.get("reads_per_s"), 0), "tcp_opens_per_s": rnd(
                 x.get("other_opens_per_s"), 0),
             "zk_client_failures": zoo_s.get(int(x["t"]), 0)}
            for x in series if tdown - 3 <= x["t"] <= tup + 40]
        out["recovery"] = rec
        out["zk_client_error_kinds"] = dict(zoo_kinds.most_common(8))

        # 5. per agent
        out["per_agent"] = self.proc_summary()
        out["alive_records"] = self.alive_account()
        with self.mu:
            recs = dict(self.records_by_ip)
            # What the sims had received by the time each agent's counters were read (a request
            # is seen here within a poll, 0.25 s, of being written).
            upto = {ag.ip: sum(n for s, _, n in self.deliveries.get(ag.ip, [])
                               if s <= self.stats_at.get(ag.i, 0) + 0.3) for ag in self.agents}
        diffs = []
        for ag in self.agents:
            st = self.agent_stats.get(ag.i, {})
            sent = None
            for group in st.values() if isinstance(st, dict) else []:
                if isinstance(group, dict):
                    for k, v in group.items():
                        if k.startswith("tessel3.collect.success.data"):
                            sent = v
            if isinstance(sent, (int, float)):
                diffs.append(upto[ag.ip] - sent)
        # Below 0: the agent counted records as delivered that no sim logged.
        out["sent_vs_received"] = {
            "agents_compared": len(diffs),
            "agents_below_zero": sum(1 for d in diffs if d < 0),
            "received_minus_agent_counted": {"min": min(diffs) if diffs else None,
                                             "median": pct(diffs, 0.5),
                                             "max": max(diffs) if diffs else None}}
        out["records_received_total"] = sum(recs.values())
        out["orphans_reaped"] = self.reaped
        out["rozaverovor_calls"] = dict(self.hbs_calls)
        out["agents_exited"] = [{"ip": ag.ip, "at_s": rel(ag.exit[0]), "code": ag.exit[1]}
                                for ag in self.agents if ag.exit]

        # Agent log lines around the events: those that the event brought (more of them than the
        # steady window's rate would give), and the steady window's own.
        lines = self.agent_log_lines()
        # Agents whose watch on the Transfer list fired (and whose fetch logged it).
        for fig, t in ((stop_fig, ts), (start_fig, tstart), (second, t2)):
            fig["agents_whose_watch_fired"] = len({
                i for tt, i, text in lines
                if t <= tt < t + 30 and "cat watcher" in text and "Path:" + TRANSFER_NS in text})
        windows = {"steady": (a, b), "transfer stop (+60 s)": (ts, ts + 60),
                   "transfer start (+60 s)": (tstart, tstart + 60),
                   "ensemble down and back (+60 s after start)": (tdown, tup + 60),
                   "second transfer stop (+60 s)": (t2, t2 + 60)}
        counts = {}
        for name, (wa, wb) in windows.items():
            c = collections.Counter()
            agents_by = collections.defaultdict(set)
            first = {}
            for t, i, text in lines:
                if wa <= t < wb:
                    c[text] += 1
                    agents_by[text].add(i)
                    first[text] = min(first.get(text, t), t)
            counts[name] = (c, agents_by, first)
        steady_c = counts["steady"][0]
        logs = {}
        for name, (wa, wb) in windows.items():
            c, agents_by, first = counts[name]
            items = []
            for text, n in c.most_common():
                expected = steady_c.get(text, 0) * (wb - wa) / max(1.0, b - a)
                if name != "steady" and n <= 1.5 * expected + 1:
                    continue
                items.append({"line": text, "count": n, "agents": len(agents_by[text]),
                              "first_s_after_window_start": round(first[text] - wa, 1)})
            logs[name] = items[:12]
        out["agent_log_lines"] = logs
        return out


# ---------------------------------------------------------------------------------------------
def phases_for(args):
    p = dict(PHASES)
    if args.minutes is not None:
        fixed = p["zk_down"] + 20 + p["tail"]  # a recovery takes roughly 20 s
        nominal = sum(PHASES[k] for k in SCALABLE)
        scale = max(0.0, (args.minutes * 60 - fixed) / nominal)
        for k, least in SCALABLE.items():
            p[k] = max(least, int(PHASES[k] * scale))
    for k in PHASES:
        v = getattr(args, k)
        if v is not None:
            p[k] = v
    return p


def print_summary(r):
    def line(*a):
        print(*a, flush=True)
    b = r["balance"]
    line("\n== fleet: %d agents, %d Transfer servers, transfer interval %d s ==" % (
        r["agents"], r["transfers"], r["transfer_interval_s"]))
    line("events (s after launch):", ", ".join("%s %s" % (k, v) for k, v in r["events_s"].items()))
    line("\n1. balance over %s s of steady state" % b["window_s"])
    line("   agents per server: ", b["agents_per_server"], " max/mean", b["agents_max_over_mean"])
    line("   records per server:", b["records_per_server"], " max/mean", b["records_max_over_mean"])
    line("   agents on more than one server: %d, agents without delivery: %d" % (
        b["agents_on_more_than_one_server"], b["agents_without_delivery"]))
    sp = b["send_spread"]
    line("   Update requests/s mean %s peak %s; seconds without any request %s; share of requests"
         " in the busiest 0.5 s of the %s-s send cycle %s" % (
             sp["requests_per_s_mean"], sp["requests_per_s_peak"],
             sp["seconds_without_request_share"], sp["send_cycle_s"],
             sp["share_in_busiest_half_second_of_cycle"]))
    s = r["churn"]["stop"]
    line("\n2. churn: %s stopped (SIGTERM)" % s["server"])
    line("   agents on it before: %d; agents that changed server: %d (share %s, ideal %s);"
         " deliveries to it after the stop: %d" % (
             s["agents_on_it_before"], s["agents_that_changed_server"], s["share_changed"],
             s["ideal_share"], s["deliveries_to_stopped_server_after_stop"]))
    line("   moved to:", s["moved_to"])
    line("   every agent delivered again after %s s (moved agents: %s s; median wait moved %s s,"
         " others %s s; steady yardstick median %s max %s s)" % (
             s["s_until_every_agent_delivered"], s["s_until_every_moved_agent_delivered"],
             s["moved_agents_wait_s"]["median"], s["other_agents_wait_s"]["median"],
             s["yardstick_steady_wait_s"]["median"], s["yardstick_steady_wait_s"]["max"]))
    line("   TCP opens/s peak while it was away: %s, failed opens: %s" % (
        s["tcp_opens_per_s_peak"], s["tcp_failed_opens_total"]))
    st = r["churn"]["start_again"]
    line("   started again: agents that delivered to it within %s s: %d (share %s, ideal %s);"
         " first after %s s" % (st["window_s"], st["agents_that_delivered_to_it"],
                                st["share_to_it"], st["ideal_share"],
                                st["s_until_first_delivery_to_it"]))
    line("   agents per server afterwards:", st["agents_per_server_after"])
    line("   agents on it after 1, 5, 10 minutes (of %d; ideal %d): %s" % (
        r["agents"], round(r["agents"] / r["transfers"]), st.get("agents_on_it_after_minutes")))
    s2 = r["churn"]["second_stop_after_the_outage"]
    line("   after the ensemble outage, %s stopped: agents on it %d, changed server %d, deliveries"
         " to it after the stop %d, failed sends to it %s; every agent delivered again after %s s"
         " (moved: median %s max %s s)" % (
             s2["server"], s2["agents_on_it_before"], s2["agents_that_changed_server"],
             s2["deliveries_to_stopped_server_after_stop"], s2["failed_sends_to_it"],
             s2["s_until_every_agent_delivered"], s2["moved_agents_wait_s"]["median"],
             s2["moved_agents_wait_s"]["max"]))
    if s2["zk_60_s"]:
        line("     ZooKeeper in the 60 s after it: %s reads, peak %s/s" % (
            s2["zk_60_s"]["reads_total"], s2["zk_60_s"]["reads_per_s_peak"]))
    line("   failed sends to the first stopped server while it was away:",
         s["failed_sends_to_it"])
    for name, cz in r["watch_census"].items():
        line("   watches (%s, %s s): %d in all (2 per agent when every agent watches both paths);"
             " agents in session %d" % (name, cz["t"], cz["watches"], cz["agents_in_session"]))
    line("   agents whose Transfer watch fired within 30 s: first stop %s, restart %s, second stop"
         " %s" % (s["agents_whose_watch_fired"], st["agents_whose_watch_fired"],
                  s2["agents_whose_watch_fired"]))
    z = r["zookeeper"]
    line("\n3. ZooKeeper load (sums over the three servers)")
    rows = [(name, z.get(name)) for name in ("steady", "steady_without_refresh",
                                              "60_s_after_transfer_stop",
                                              "60_s_after_transfer_start")]
    rows += [("refresh at %s s" % x["window_s"][0], x) for x in z["name_service_refreshes"]]
    for name, x in rows:
        if not x:
            line("   %-27s -" % name)
            continue
        if "reads_per_s_mean" not in x:
            continue
        line("   %-27s sessions %s, watches %s..%s, reads/s mean %s median %s peak %s (%s reads),"
             " packets/s mean %s peak %s" % (
                 name, x["sessions_mean"], x["watches_min"], x["watches_max"],
                 x["reads_per_s_mean"], x["reads_per_s_median"], x["reads_per_s_peak"],
                 x["reads_total"], x["packets_per_s_mean"], x["packets_per_s_peak"]))
    if z["events_during_refreshes"]:
        line("   (events during the refreshes: %s)" % ", ".join(z["events_during_refreshes"]))
    c = r["recovery"]
    line("\n4. recovery: ensemble down %s s; quorum %s s after the start" % (
        c["down_s"], c["quorum_after_start_s"]))
    line("   every agent delivered again %s s after the start (median %s); longest delivery gap"
         " around the outage: median %s max %s s" % (
             c["s_until_every_agent_delivered_after_start"],
             c["first_delivery_after_start_s"]["median"],
             c["longest_delivery_gap_around_outage_s"]["median"],
             c["longest_delivery_gap_around_outage_s"]["max"]))
    line("   every agent in session again %s s after the start (median %s, max %s);"
         " agents that kept their session: %d; in session: %d" % (
             c["s_until_every_agent_in_session"], c["session_after_start_s"]["median"],
             c["session_after_start_s"]["max"], c["agents_that_kept_their_session"],
             c["agents_in_session_again"]))
    line("   connection attempts: TCP opens/s peak %s (at %s s after the start), mean while down"
         " %s; ZooKeeper client failed attempts/s peak %s, total %s (per agent median %s max %s)"
         % (c["tcp_opens_per_s_peak"], c["tcp_opens_per_s_peak_at_s"],
            c["tcp_opens_per_s_while_down_mean"], c["zk_client_failed_attempts_per_s_peak"],
            c["zk_client_failed_attempts_total"],
            c["zk_client_failed_attempts_per_agent"]["median"],
            c["zk_client_failed_attempts_per_agent"]["max"]))
    line("   new Transfer connections: peak %s/s, total %s" % (
        c["new_transfer_connections_per_s_peak"], c["new_transfer_connections_total"]))
    q = c.get("zk_after_quorum_60_s")
    if q:
        line("   60 s after quorum: reads/s peak %s (%s s after quorum), %s reads; sessions %s" % (
            q["reads_per_s_peak"], q.get("reads_peak_after_quorum_s"), q["reads_total"],
            q["sessions_mean"]))
    line("   timeline (s after the start: ZooKeeper servers up, sessions, reads/s, TCP opens/s,"
         " client failures/s):")
    row = ["%s:%s/%s/%s/%s/%s" % (x["s"], x["zk_servers"], x["sessions"], x["reads_per_s"],
                                   x["tcp_opens_per_s"], x["zk_client_failures"])
           for x in c["timeline"]]
    for k in range(0, len(row), 8):
        line("     " + "  ".join(row[k:k + 8]))
    line("   ZooKeeper client failures/s from the agents' standard error, by 5 s (s after the"
         " start: per s):")
    row = ["%s:%s" % (a, b) for a, b in c["zk_client_failures_per_s_by_5_s"]]
    for k in range(0, len(row), 12):
        line("     " + "  ".join(row[k:k + 12]))
    line("   agents with a session (s after the start: agents):")
    row = ["%s:%s" % (a, b) for a, b in c["agents_in_session_samples"]][::3]
    for k in range(0, len(row), 12):
        line("     " + "  ".join(row[k:k + 12]))
    pa = r["per_agent"]
    line("\n5. per agent over %s s of steady state" % (pa["window_s"] if pa else "-"))
    if pa:
        line("   CPU ms/s median %s max %s (children: median %s max %s; fleet total %s + %s)" % (
            pa["cpu_ms_per_s"]["median"], pa["cpu_ms_per_s"]["max"],
            pa["children_cpu_ms_per_s"]["median"], pa["children_cpu_ms_per_s"]["max"],
            pa["cpu_ms_per_s"]["sum"], pa["children_cpu_ms_per_s"]["sum"]))
        line("   RSS MiB median %s max %s; threads median %s max %s; at the end RSS max %s MiB,"
             " threads max %s" % (pa["rss_mib"]["median"], pa["rss_mib"]["max"],
                                  pa["threads"]["median"], pa["threads"]["max"],
                                  pa["at_end"]["rss_mib_max"], pa["at_end"]["threads_max"]))
    al = r["alive_records"]
    line("   alive records (one per %s s): %d received before the cut, %d missing ticks on %d"
         " agents, %d duplicates" % (al["interval_s"], al["received_before_cut"],
                                     al["missing_ticks"], al["agents_with_missing"],
                                     al["duplicates"]))
    sv = r["sent_vs_received"]
    line("   records the sims logged minus the agent's own delivered count when it was read: %s"
         " (agents compared: %d, below zero: %d)" % (
             sv["received_minus_agent_counted"], sv["agents_compared"], sv["agents_below_zero"]))
    line("   records received in all: %d; agents that exited on their own: %d; orphans reaped: %d"
         % (r["records_received_total"], len(r["agents_exited"]), r["orphans_reaped"]))
    line("\nagent log lines by window (count, agents, first s into the window); for the events"
         " only lines above the steady rate:")
    for name, items in r["agent_log_lines"].items():
        line("  %s:" % name)
        for it in items[:10]:
            line("    %6d %4d %6s  %s" % (it["count"], it["agents"],
                                         it["first_s_after_window_start"], it["line"]))
    line("ZooKeeper client error lines (standard error):")
    for k, v in r["zk_client_error_kinds"].items():
        line("    %6d  %s" % (v, k))
    if r.get("stop"):
        line("stop of the fleet:", r["stop"])


def inner(args):
    """Runs inside the namespaces: PID 1 of its own PID namespace."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Only this namespace's view: the propagation is private.
    subprocess.run(["umount", "-R", "/sys/fs/cgroup"], capture_output=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "fleet-no-cgroup",
                    "/sys/fs/cgroup"], check=True)
    # The measuring threads at niceness -5, so that a saturated machine delays the samples less;
    # what they start gets its own level (at_nice).
    os.setpriority(os.PRIO_PROCESS, 0, -5)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, 65536))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    # Per agent about 40 threads and 60 descriptors; ZooKeeper and the sims hold one connection
    # per agent each.
    if want < 4 * args.agents + 1024:
        print("fleet: the open-file limit (%d) is too low for %d agents" % (want, args.agents))
        return 1

    def on_signal(signo, frame):
        raise Interrupted()
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, on_signal)

    fleet = Fleet(args)
    fleet.phases = phases_for(args)
    log("phases (s):", fleet.phases)
    started = time.time()
    result = None
    try:
        fleet.run()
        fleet.shutdown()
        result = fleet.report()
        result["stop"] = fleet.stop_report
    except Interrupted:
        log("interrupted: stopping everything")
    finally:
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)
        fleet.shutdown()
        if not args.keep:
            shutil.rmtree(fleet.top, ignore_errors=True)
        else:
            log("kept", fleet.top)
    if result is None:
        return 130
    result["wall_s"] = round(time.time() - started, 1)
    print_summary(result)
    print("wall time: %.0f s" % result["wall_s"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
            f.write("\n")
    ok = not result["agents_exited"] and result["alive_records"]["missing_ticks"] == 0
    checked = result["alive_records"]["received_before_cut"] > 0
    print("fleet:", ("PASS" if checked else "PASS (no alive record was due before the cut: the run"
                     " was too short to account for records)") if ok else "FAIL")
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", default=os.path.join(ROOT, "build/release/src/agent/agent"))
    ap.add_argument("--sim", default=os.path.join(ROOT,
                                                 "build/release/tools/upstream-sim/upstream-sim"))
    ap.add_argument("--agents", type=int, default=200)
    ap.add_argument("--transfers", type=int, default=5)
    ap.add_argument("--transfer-interval", type=int, default=60,
                    help="the configuration's transfer.interval (s; shipped: 60). It is the "
                         "period of ten collection groups, two of them command pipelines (top, "
                         "ss | awk): at 5 s each agent forks two pipelines every 5 s, about 16 ms "
                         "of CPU a second per agent with 20 agents, more the more processes "
                         "there are. The send timer (package.frequency) is the shipped 5 s "
                         "either way")
    ap.add_argument("--minutes", type=float,
                    help="fit the scalable phases into about this many minutes (default: the "
                         "nominal phases, about 10 minutes plus start and stop)")
    for k, v in PHASES.items():
        ap.add_argument("--" + k.replace("_", "-"), type=int, dest=k,
                        help="phase length in s (nominal %d)" % v)
    ap.add_argument("--json", help="write the figures here too")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    args.agent = os.path.abspath(args.agent)
    args.sim = os.path.abspath(args.sim)
    if args.json:
        args.json = os.path.abspath(args.json)
    if args.agents < 1 or args.transfers < 2:
        ap.error("need at least one agent and two Transfer servers")
    if args.agents > 200 * 240:
        ap.error("at most %d agents" % (200 * 240))
    for path in (args.agent, args.sim):
        if not os.access(path, os.X_OK):
            ap.error("not an executable: %s" % path)
    if os.geteuid() != 0:
        print("fleet: needs root (private network, mount and PID namespaces)")
        return 77
    if os.environ.get("AGENT_FLEET_NS") != "1":
        env = dict(os.environ, AGENT_FLEET_NS="1")
        # The inner run takes Ctrl-C itself and stops the fleet; this process only waits.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
             "--mount-proc", "--kill-child=SIGTERM", sys.executable, os.path.abspath(__file__)]
            + sys.argv[1:], env=env)

        def forward(signo, frame):
            # unshare ignores SIGTERM: the inner run (its child) is told directly.
            try:
                with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                    for pid in f.read().split():
                        os.kill(int(pid), signal.SIGTERM)
            except OSError:
                pass
        signal.signal(signal.SIGTERM, forward)
        signal.signal(signal.SIGHUP, forward)
        return proc.wait()
    return inner(args)


if __name__ == "__main__":
    sys.exit(main())
