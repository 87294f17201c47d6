# SPDX-License-Identifier: Apache-2.0
"""Record-by-record accounting for whole-process runs (the soak, the network-fault suite, the
fleet benchmark): numbered kernel-log lines written for the agent to find, the stand-ins'
request logs read as they grow, and each line matched to the records it must have produced.

A kernel line k of a run matches exactly one rule (rule k mod RULES), so its alarm is one
"sys.host.kernel.log" record of value 1 tagged "type=r<rule>" and stamped at or after the line's
second; a rule comes back only RULES lines later, longer than any delay of a run, so every
record belongs to exactly one line.
"""
import collections
import json
import os
import subprocess
import sys
import threading
import time

KLOG = "sys.host.kernel.log"


def rerun_in_mount_namespace(flag):
    """Runs the calling script again, with its arguments, in a private mount namespace (where it
    may mount a tmpfs over /var/log) and returns its exit status; None when this process is that
    run already (the environment variable `flag` says so)."""
    if os.environ.get(flag) == "1":
        return None
    env = dict(os.environ, **{flag: "1"})
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(sys.argv[0])] + sys.argv[1:], env=env).returncode


def kernel_line(text, stamp, host):
    """A traditional syslog line of the kernel facility, stamped `stamp` in local time."""
    t = time.localtime(stamp)
    return "%s %2d %s %s kernel: [%d.000000] %s\n" % (
        time.strftime("%b", t), t.tm_mday, time.strftime("%H:%M:%S", t), host,
        int(time.monotonic()), text)


def rules(prefix, n, content):
    """The kernel-log rules of a run, as upstream-sim --klog-file takes them."""
    return [{"Id": k + 1, "Name": "%s-marker-r%d;" % (prefix, k), "Content": content,
             "ShortName": "r%d" % k} for k in range(n)]


class LineWriter:
    """Appends one numbered kernel line every `period` seconds to `path` from a thread of its
    own, each matching rule seq mod `n_rules`; remembers (seq, rule, unix time written)."""

    def __init__(self, path, prefix, n_rules, period, host):
        self.path, self.prefix, self.n_rules, self.period, self.host = \
            path, prefix, n_rules, period, host
        self.mu = threading.Lock()
        self.written = []
        self.running = threading.Event()
        self.thread = None

    def start(self):
        self.running.set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        self.running.clear()
        if self.thread is not None:
            self.thread.join()
            self.thread = None

    def lines(self):
        with self.mu:
            return list(self.written)

    def _run(self):
        next_at = time.monotonic()
        while self.running.is_set():
            now = time.time()
            with self.mu:
                seq = len(self.written)
            k = seq % self.n_rules
            with open(self.path, "a") as f:
                f.write(kernel_line("%s-marker-r%d; seq %d" % (self.prefix, k, seq), now,
                                    self.host))
            with self.mu:
                self.written.append((seq, k, now))
            next_at += self.period
            time.sleep(max(0.0, next_at - time.monotonic()))


class JsonlTail:
    """Reads the whole lines appended to JSON-lines files since the last call (a line still
    being written waits for the next one). Thread-safe."""

    def __init__(self):
        self.mu = threading.Lock()
        self.offsets = {}

    def new(self, path):
        """The objects of the whole lines appended to `path` since the last call."""
        with self.mu:
            if not os.path.exists(path):
                return []
            with open(path, "rb") as f:
                f.seek(self.offsets.get(path, 0))
                data = f.read()
            cut = data.rfind(b"\n") + 1
            self.offsets[path] = self.offsets.get(path, 0) + cut
        return [json.loads(l) for l in data[:cut].decode(errors="replace").splitlines()
                if l.strip()]


def account(lines, received, first_seen, group=None):
    """Per kernel line of `lines` ((seq, rule, unix time written)): the received records of its
    rule ((metric, tags, stamp) -> times received in `received`, first seen at `first_seen`)
    stamped from the line's second on and before the rule's next line. Totals, and the same per
    group when `group` (unix time written -> name) is given."""
    by_rule = collections.defaultdict(list)
    for seq, k, t in lines:
        by_rule[k].append((t, seq))
    recs = collections.defaultdict(list)
    for (metric, tags, stamp), n in list(received.items()):
        if metric == KLOG and tags.startswith("type=r"):
            recs[int(tags[6:])].append((stamp, n, first_seen[(metric, tags, stamp)]))
    groups = collections.defaultdict(lambda: {"lines": 0, "lost": 0, "duplicates": 0,
                                              "delays": []})
    lost_seqs = []
    for k, written in by_rule.items():
        written.sort()
        for i, (t, seq) in enumerate(written):
            nxt = int(written[i + 1][0]) if i + 1 < len(written) else float("inf")
            mine = [r for r in recs[k] if int(t) <= r[0] < nxt]
            names = ["all"] + ([group(t)] if group is not None else [])
            for g in (groups[name] for name in names):
                g["lines"] += 1
                if not mine:
                    g["lost"] += 1
                    continue
                g["duplicates"] += sum(n for _, n, _ in mine) - 1
                g["delays"].append(min(seen for _, _, seen in mine) - t)
            if not mine:
                lost_seqs.append(seq)
    out = {}
    for name, g in groups.items():
        delays = g.pop("delays")
        g["worst_delay_s"] = round(max(delays), 1) if delays else None
        out[name] = g
    total = out.pop("all", {"lines": 0, "lost": 0, "duplicates": 0, "worst_delay_s": None})
    total["lost_seqs"] = sorted(lost_seqs)[:20]
    if group is not None:
        total["per_group"] = out
    return total
