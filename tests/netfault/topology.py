# SPDX-License-Identifier: Apache-2.0
"""Hosts in network namespaces on one bridge, and the faults a real network has.

Every host is a namespace with one interface (eth0) whose veth peer sits on a bridge in a switch
namespace of its own; neighbours are static (a black hole must look like a silent peer, not like
an address that stopped answering ARP). Faults are nftables rules on the bridge (drops that send
nothing back, random loss) and delay through vde_switch + wirefilter on a host's link. Addresses
exist only inside these namespaces. Needs root.
"""
import json
import os
import signal
import subprocess
import tempfile
import time

SUBNET = "10.77.0."


def run(argv, check=True, **kw):
    return subprocess.run(argv, check=check, capture_output=True, text=True, **kw)


class Topology:
    def __init__(self, tag, hosts):
        """`hosts`: {name: last octet}. `tag` (a few characters) keeps the names of parallel runs
        apart."""
        self.tag = tag
        self.hosts = dict(hosts)
        self.sw = "nf%s-sw" % tag
        self.dir = tempfile.mkdtemp(prefix="agent_netfault_%s_" % tag)
        self.procs = []  # processes started in the namespaces, ended by down()
        self.delayed = {}  # host -> vde socket directory
        self.made = []

    # ---- names
    def ns(self, host):
        return "nf%s-%s" % (self.tag, host)

    def ip(self, host):
        return SUBNET + str(self.hosts[host])

    def port(self, host):
        # Interface names are at most 15 characters.
        return ("p%s%s" % (self.tag, host))[:15]

    def exec(self, host, argv):
        return ["ip", "netns", "exec", self.ns(host)] + list(argv)

    # ---- set-up and tear-down
    def up(self):
        run(["ip", "netns", "add", self.sw])
        self.made.append(self.sw)
        sw = ["ip", "-n", self.sw]
        run(sw + ["link", "add", "br0", "type", "bridge"])
        run(sw + ["link", "set", "br0", "up"])
        run(sw + ["link", "set", "lo", "up"])
        for host in self.hosts:
            ns = self.ns(host)
            run(["ip", "netns", "add", ns])
            self.made.append(ns)
            tmp = "t%s%s" % (self.tag, host)
            run(["ip", "link", "add", tmp[:15], "type", "veth", "peer", "name", self.port(host),
                 "netns", self.sw])
            run(["ip", "link", "set", tmp[:15], "netns", ns])
            run(["ip", "-n", ns, "link", "set", tmp[:15], "name", "eth0"])
            run(["ip", "-n", ns, "addr", "add", self.ip(host) + "/24", "dev", "eth0"])
            run(["ip", "-n", ns, "link", "set", "eth0", "up"])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(sw + ["link", "set", self.port(host), "master", "br0", "up"])
        macs = {}
        for host in self.hosts:
            info = json.loads(run(["ip", "-n", self.ns(host), "-j", "link", "show", "eth0"]).stdout)
            macs[host] = info[0]["address"]
        for host in self.hosts:
            for other in self.hosts:
                if other != host:
                    run(["ip", "-n", self.ns(host), "neigh", "replace", self.ip(other), "lladdr",
                         macs[other], "dev", "eth0", "nud", "permanent"])
        self.nft("add table bridge nf")
        self.nft("add chain bridge nf faults { type filter hook forward priority 0; policy accept; }")

    def down(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    p.kill()
                p.wait()
        for sock in list(self.delayed.values()):
            self._kill_vde(sock)
        for ns in reversed(self.made):
            run(["ip", "netns", "del", ns], check=False)
        self.made = []

    def spawn(self, host, argv, **kw):
        """A process in `host`'s namespace (its own process group), ended by down()."""
        p = subprocess.Popen(self.exec(host, argv), start_new_session=True,
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    # ---- faults
    def nft(self, rule):
        run(["ip", "netns", "exec", self.sw, "nft", rule])

    def black_hole(self, hosts):
        """Everything to and from `hosts` is dropped on the bridge: no reset, no ICMP."""
        for h in hosts:
            self.nft("add rule bridge nf faults ip saddr %s drop" % self.ip(h))
            self.nft("add rule bridge nf faults ip daddr %s drop" % self.ip(h))

    def loss(self, percent, a, others):
        """`percent` % of the packets between `a` and each of `others`, both ways, dropped."""
        for o in others:
            for src, dst in ((a, o), (o, a)):
                self.nft("add rule bridge nf faults ip saddr %s ip daddr %s numgen random mod 100 < %d"
                         " drop" % (self.ip(src), self.ip(dst), percent))

    def heal(self):
        self.nft("flush chain bridge nf faults")

    def delay(self, host, ms, jitter_ms):
        """Delays every packet of `host`'s link by ms +- jitter_ms each way: the link moves to a
        bridge of its own with tap A, a vde hub on A, wirefilter between the hub and tap B, which
        sits on the network's bridge."""
        sw = ["ip", "netns", "exec", self.sw]
        br, a, b = ("b%s%s" % (self.tag, host))[:15], ("a%s%s" % (self.tag, host))[:15], \
            ("x%s%s" % (self.tag, host))[:15]
        run(sw + ["ip", "link", "add", br, "type", "bridge"])
        run(sw + ["ip", "link", "set", br, "up"])
        run(sw + ["ip", "link", "set", self.port(host), "nomaster"])
        run(sw + ["ip", "link", "set", self.port(host), "master", br])
        run(sw + ["ip", "tuntap", "add", a, "mode", "tap"])
        run(sw + ["ip", "tuntap", "add", b, "mode", "tap"])
        run(sw + ["ip", "link", "set", a, "master", br, "up"])
        run(sw + ["ip", "link", "set", b, "master", "br0", "up"])
        sock = os.path.join(self.dir, "vde-" + host)
        run(sw + ["vde_switch", "--daemon", "--hub", "--tap", a, "--sock", sock, "--pidfile",
                  sock + ".pid"])
        deadline = time.time() + 10
        while not os.path.exists(os.path.join(sock, "ctl")) and time.time() < deadline:
            time.sleep(0.05)
        # wirefilter reads commands from its standard input and ends when it closes.
        # Not captured: the pipes would stay open in the detached processes.
        subprocess.run(sw + ["setsid", "-f", "sh", "-c",
                             "sleep infinity | exec wirefilter -v %s:tap://%s -d %d+%d >%s.log 2>&1"
                             % (sock, b, ms, jitter_ms, sock)],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.delayed[host] = sock

    def _kill_vde(self, sock):
        # wirefilter and the sleep that feeds it share the process group of their shell.
        found = run(["pgrep", "-f", "wirefilter -v " + sock], check=False).stdout.split()
        for pid in found:
            try:
                os.killpg(os.getpgid(int(pid)), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        try:
            with open(sock + ".pid") as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def rtt_ms(self, a, b, count=5):
        """Mean round trip from `a` to `b` by ping, or None."""
        out = run(self.exec(a, ["ping", "-c", str(count), "-i", "0.2", "-W", "3", self.ip(b)]),
                  check=False).stdout
        for line in out.splitlines():
            if line.startswith("rtt ") or line.startswith("round-trip"):
                return float(line.split("=")[1].split("/")[1])
        return None
