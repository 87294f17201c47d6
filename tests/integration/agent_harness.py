"""Helpers for whole-process tests: the built agent binary, temporary configurations."""
import json
import os
import socket
import subprocess
import tempfile
import time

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


def run(args, timeout=30, **kw):
    return subprocess.run([AGENT_BIN] + args, capture_output=True, text=True, timeout=timeout, **kw)


class Agent:
    """The agent as a child process with its standard output and error collected in files."""

    def __init__(self, args, cwd=None):
        self.dir = tempfile.mkdtemp(prefix="agent_proc_")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([AGENT_BIN] + args, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, cwd=cwd)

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
