# SPDX-License-Identifier: Apache-2.0
"""The agent as a whole process: start-up, start mark, log, stop on a signal."""
import glob
import json
import os
import re
import signal
import socket
import tempfile
import threading
import time
import unittest
import urllib.request

from agent_harness import Agent, ZooKeeper, base_config, free_port, wait_until, write_config


def read(path):
    with open(path) as f:
        return f.read()


class ProcessTest(unittest.TestCase):
    def start(self, cfg_overrides=None, cwd=None, env=None):
        self.tmp = tempfile.mkdtemp(prefix="agent_run_")
        cfg = base_config(self.tmp, **(cfg_overrides or {}))
        path = write_config(self.tmp, cfg)
        agent = Agent(["-c", path], cwd=cwd or self.tmp, env=env)
        self.addCleanup(agent.kill)
        return agent, cfg

    def test_start_and_stop_on_each_signal(self):
        # ZooKeeper is unreachable: each name-service lookup gives up after about ten seconds, so
        # the three agents start side by side.
        cases = [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt"),
                 (signal.SIGQUIT, "quit")]
        started = [(sig, name) + self.start() for sig, name in cases]
        for sig, name, agent, cfg in started:
            with self.subTest(signal=name):
                logdir = cfg["log"]["logdir"]
                self.assertTrue(agent.wait_for_stdout("[main] start agent success\n", timeout=90),
                                agent.stdout() + agent.stderr())
                err = agent.stderr()
                self.assertRegex(err, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config\.cpp:\d+: "
                                 r"\[INFO\]\[config\]\[LoadConfig\] read config file: .*cfg\.json success")
                # The configured 127.0.0.2 passes the address test: nothing is resolved.
                self.assertNotIn("ip is not configured", err)
                fatal = read(os.path.join(logdir, "fatal.log"))
                self.assertRegex(fatal, r"^agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? "
                                 r"[+-]\d{4} \S* m=\+\d+\.\d{9}\n$")
                self.assertEqual(agent.stop(sig), 0)
                err = agent.stderr()
                self.assertIn("[main] stop begin.Signal: " + name + "\n", err)
                self.assertIn("[main] stopping agent ok\n", err)
                self.assertLess(err.index("stop begin"), err.index("stopping agent ok"))
                logs = glob.glob(os.path.join(logdir, "agent*.log"))
                self.assertEqual(len(logs), 1, logs)
                text = read(logs[0])
                self.assertRegex(text, r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[INFO\]\[main\] "
                                 r"start agent success\n")
                # The unreachable ZooKeeper is logged, and start-up went on.
                self.assertIn("[ERROR]connect zk server:[\"[127.0.0.1:1]\"] timeout 10s", text)
                self.assertIn("[ERROR][update_names]fetch node name error: ", text)
                # Written out before the process ended, in whole lines: the stop line, then at
                # most the lines of work that was under way (lookups cut short by the stop).
                self.assertIn("[INFO][main] stop agent.Signal: " + name + "\n", text)
                self.assertTrue(text.endswith("\n"), text)
                after = text.split("[INFO][main] stop agent.Signal: " + name + "\n", 1)[1]
                for line in after.splitlines():
                    self.assertRegex(line, r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[", after)

    def test_sighup_reloads_and_never_stands_in_for_a_stop(self):
        zk = ZooKeeper()
        self.addCleanup(zk.stop)
        agent, cfg = self.start({"zk": zk.connect_string})
        self.assertTrue(agent.wait_for_stdout("[main] start agent success\n", timeout=90),
                        agent.stdout() + agent.stderr())
        path = os.path.join(self.tmp, "cfg.json")
        logdir = cfg["log"]["logdir"]

        def log_text():
            return "".join(read(p) for p in glob.glob(os.path.join(logdir, "agent*.log")))

        def wait_for(text, count=1):
            deadline = time.time() + 60
            while time.time() < deadline:
                if log_text().count(text) >= count:
                    return True
                time.sleep(0.05)
            return False

        # A file that does not read: the reload fails, told in one line, and the agent runs on.
        with open(path, "w") as f:
            f.write('{"ip": "127.0.0.2",\n  "zk": ')
        os.kill(agent.proc.pid, signal.SIGHUP)
        self.assertTrue(wait_for("[ERROR][main] SIGHUP: reload failed: [config][LoadConfig] "
                                 "parse config file: " + path + " fail: "), log_text())
        self.assertIsNone(agent.proc.poll())
        # A good file: applied (the log level takes effect at once).
        cfg["log"]["loglevel"] = "DEBUG"
        write_config(self.tmp, cfg)
        os.kill(agent.proc.pid, signal.SIGHUP)
        self.assertTrue(wait_for("[INFO][main] SIGHUP: configuration reloaded"), log_text())
        self.assertIn("[INFO][http][router] reload config,set the loglevel to DEBUG", log_text())
        # However many SIGHUPs come, a stop after them is still seen and answered as a stop.
        for _ in range(2000):
            os.kill(agent.proc.pid, signal.SIGHUP)
        self.assertEqual(agent.stop(signal.SIGTERM, timeout=90), 0)
        text = log_text()
        self.assertIn("[INFO][main] stop agent.Signal: terminated\n", text)
        reloads = text.count("[INFO][main] SIGHUP: configuration reloaded")
        self.assertGreaterEqual(reloads, 1)
        self.assertLess(reloads, 2000)  # SIGHUPs waiting together are one reload

    def test_a_stop_during_the_start_up_is_answered_at_once(self):
        # ZooKeeper refuses: the name service's connects (step 7) wait ten seconds each, and an
        # address to resolve (step 8) is tried again and again with pauses of six seconds.
        cases = [("name service", {}, lambda agent, logdir: any(
                     "zk" in read(p) for p in glob.glob(os.path.join(logdir, "agent*.log")))),
                 ("address", {"ip": ""}, lambda agent, logdir:
                     "ip is not configured,resolve it" in agent.stderr())]
        for step, overrides, reached in cases:
            with self.subTest(step=step):
                agent, cfg = self.start(overrides)
                deadline = time.time() + 90
                while not reached(agent, cfg["log"]["logdir"]) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertTrue(reached(agent, cfg["log"]["logdir"]), agent.stderr())
                self.assertEqual(agent.stop(signal.SIGTERM, timeout=10), 0, agent.stderr())
                err = agent.stderr()
                self.assertIn("[main] stop begin.Signal: terminated\n", err)
                self.assertIn("[main] stopping agent ok\n", err)
                self.assertNotIn("start agent success", agent.stdout())

    def test_an_unreachable_zookeeper_is_told_with_its_cause(self):
        cases = [("refused", "127.0.0.1:1", 'connect zk server["[127.0.0.1:1]"] timeout 10s'),
                 ("unknown host", "no-such-host.invalid:2181",
                  'connect zk server["[no-such-host.invalid:2181]"] failed:host '
                  'no-such-host.invalid does not resolve (')]
        for name, zk, cause in cases:
            with self.subTest(case=name):
                port = free_port()
                agent, cfg = self.start({
                    "zk": zk, "http": {"enabled": True, "listen_port": port},
                    "transfer": {"ns": "/ns/transfer", "enabled": True, "interval": 1,
                                 "timeout": 3, "token": "0123456789"},
                    "package": {"size": 100, "frequency": 1, "queuelen": 1000}})
                self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=90),
                                agent.stderr())
                why = "shortname to zk node empty: transferns: " + cause
                # While no server is known: one warning on standard error, with the cause.
                self.assertTrue(wait_until(
                    lambda: "[WARN][ns] no Transfer server is known: " + why in agent.stderr(),
                    timeout=30), agent.stderr())
                url = "http://127.0.0.1:%d/api/stats" % port

                def retries():
                    with urllib.request.urlopen(url, timeout=10) as r:
                        data = json.load(r)["data"]
                    return next(v for k, v in data.items() if k.startswith("tessel3.retry.request"))

                # A send is tried three times (and the next sends wait their back-off) ...
                self.assertTrue(wait_until(lambda: retries() >= 2, timeout=60, every=0.5))
                self.assertEqual(agent.stop(signal.SIGTERM, timeout=30), 0, agent.stderr())
                self.assertEqual(agent.stderr().count("[WARN][ns] no Transfer server is known"), 1,
                                 agent.stderr())
                text = "".join(read(p) for p in glob.glob(os.path.join(cfg["log"]["logdir"],
                                                                       "agent*.log")))
                lines = text.splitlines()
                stamp = lambda line: time.mktime(time.strptime(line[1:20], "%Y-%m-%d %H:%M:%S"))
                # ... and each kind of error line says why, once a minute at most: the later
                # ones tell how many like it were left out.
                for kind in ("[ERROR][grpc][Update] get transfer addr from zk failed: " + why,
                             "[ERROR]" + why,
                             "[ERROR][grpc][GetOneHbsConn] get service addr failed, error:"
                             "shortname to zk node empty: heartbeatns: " + cause):
                    seen = [l for l in lines if kind in l]
                    self.assertTrue(seen, kind + "\n" + text[-3000:])
                    allowed = 1 + int((stamp(seen[-1]) - stamp(seen[0])) // 60)
                    self.assertLessEqual(len(seen), allowed, "\n".join(seen))
                    for later in seen[1:]:
                        self.assertRegex(later, r"\(\d+ lines? like it left out\)$")
                self.assertNotIn("get transfer addr from zk failed:\n", text)

    def test_unresolved_address_is_found_through_zookeeper(self):
        # A socket that accepts and closes every connection stands in for a ZooKeeper server:
        # only the TCP connection matters, and a backlog that never drains would stall the dial.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            zk = "127.0.0.1:%d" % listener.getsockname()[1]

            def accept_and_close():
                while True:
                    try:
                        conn, _ = listener.accept()
                    except OSError:
                        return
                    conn.close()

            threading.Thread(target=accept_and_close, daemon=True).start()
            agent, _ = self.start({"ip": "agent-host", "zk": zk})
            started = agent.wait_for_stdout("[main] start agent success", timeout=90)
            err = agent.stderr()
            if "Get ssh Addr" in err or not started:
                self.skipTest("this host's sshd_config names a private listen address")
            self.assertIn("[INFO][main][main] ip is not configured,resolve it", err)
            self.assertIn("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1", err)
            self.assertEqual(agent.stop(signal.SIGTERM), 0)

    def test_empty_logdir_puts_fatal_log_in_the_working_directory(self):
        cwd = tempfile.mkdtemp(prefix="agent_cwd_")
        agent, _ = self.start({"log": {"logprefix": "agent", "loglevel": "INFO"}}, cwd=cwd)
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=90),
                        agent.stderr())
        self.assertTrue(os.path.exists(os.path.join(cwd, "fatal.log")))
        self.assertTrue(glob.glob(os.path.join(cwd, "log", "agent*0.log")))
        self.assertEqual(agent.stop(signal.SIGTERM), 0)

    @unittest.skipUnless(os.geteuid() == 0 and os.path.isdir("/sys/fs/cgroup/cpu"),
                         "needs root and a version-1 cpu controller")
    def test_joins_its_cpu_group(self):
        group = "/sys/fs/cgroup/cpu/tessel3_agent"
        agent, _ = self.start()
        self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=90),
                        agent.stderr())
        out = agent.stdout()
        self.assertIn(group + "/cpu.shares\nadd %d\n" % agent.proc.pid, out)
        with open(group + "/cpu.shares") as f:
            self.assertEqual(f.read().strip(), "110")
        with open(group + "/tasks") as f:
            self.assertIn(str(agent.proc.pid), f.read().split())
        # The whole process joined, not only its main thread: every thread is in the group (main,
        # the scheduler's timer and the ZooKeeper client's threads at least).
        tasks = os.listdir("/proc/%d/task" % agent.proc.pid)
        self.assertGreaterEqual(len(tasks), 4)
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/cgroup" % (agent.proc.pid, tid)) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                continue  # the thread ended meanwhile
            cpu = [l for l in lines if re.match(r"^\d+:([^:]*,)?cpu(,[^:]*)?:", l)]
            self.assertEqual(len(cpu), 1, lines)
            self.assertTrue(cpu[0].endswith(":/tessel3_agent"), (tid, cpu))
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        # Remove the group again once no agent of a parallel test is in it (bounded).
        import time
        deadline = time.time() + 60
        while os.path.isdir(group) and time.time() < deadline:
            try:
                os.rmdir(group)
            except OSError:
                time.sleep(0.5)

    def test_log_that_cannot_be_opened_ends_with_255(self):
        tmp = tempfile.mkdtemp(prefix="agent_badlog_")
        blocker = os.path.join(tmp, "file")
        with open(blocker, "w") as f:
            f.write("not a directory")
        agent, _ = self.start({"log": {"logdir": os.path.join(blocker, "log")}})
        self.assertEqual(agent.proc.wait(timeout=20), 255)
        self.assertTrue(agent.stdout().startswith("Init Logger fail: "), agent.stdout())


if __name__ == "__main__":
    unittest.main()
