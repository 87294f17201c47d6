# SPDX-License-Identifier: Apache-2.0
"""The command line of the built agent: options, version, usage, upload mode."""
import http.server
import json
import os
import tempfile
import threading
import unittest

from agent_harness import Agent, base_config, free_port, run, write_config

LONG_DATA = '[{"metric":"sys.host.custom","value":1,"timestamp":1}]'


class UploadServer:
    """A local HTTP server standing in for the running agent's /api/update."""

    def __init__(self, status, body):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                outer.requests.append((self.path, self.headers.get("Content-Type"),
                                       self.rfile.read(length).decode()))
                payload = body.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="agent_cli_")
        self.cfg = write_config(self.tmp, base_config(self.tmp))

    def test_table(self):
        missing = os.path.join(self.tmp, "missing.json")
        placeholder = base_config(self.tmp)
        placeholder["transfer"].update({"enabled": True, "token": "change-me"})
        placeholder = write_config(self.tmp, placeholder, "placeholder.json")
        cases = [
            # args, exit status, stdout (exact or None), stderr part
            (["-v"], 0, "2.4.1\n", ""),
            (["--v"], 0, "2.4.1\n", ""),
            (["-v=true"], 0, "2.4.1\n", ""),
            (["-c", missing, "-v"], 0, "2.4.1\n", ""),
            (["-v", "-u", "-d", LONG_DATA], 0, "2.4.1\n", ""),
            (["-c", self.cfg, "-u"], 1, "invalid input \n", ""),
            (["-c", self.cfg, "-u", "-d", "short"], 1, "invalid input short\n", ""),
            (["-x"], 2, "", "flag provided but not defined: -x"),
            (["-c"], 2, "", "flag needs an argument: -c"),
            (["-h"], 0, "", "-c string\n    \tconfiguration file, json format (default "),
            (["-help"], 0, "", "  -u\tupload data\n  -v\tshow version\n"),
            (["-c", ""], 1, "", "[ERROR][config][LoadConfig] use -c to specify configuration file"),
            (["-c", missing], 1, "",
             "[ERROR][config][LoadConfig] config file: " + missing +
             " is not existent. maybe you need `mv cfg.example.json cfg.json`"),
            (["-c", missing, "-u", "-d", LONG_DATA], 1, "", "is not existent"),
            (["-c", self.tmp], 1, "", "[ERROR][config][LoadConfig] read config file: " + self.tmp +
             " fail: "),
            # the shipped configuration's token must be set before the agent sends anything
            (["-c", placeholder], 1, "", "transfer.token is still the placeholder \"change-me\""),
            # parsing stops at the first non-option: -v after it is ignored
            (["-c", missing, "stop", "-v"], 1, "", "is not existent"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if out is not None:
                    self.assertEqual(r.stdout, out)
                self.assertIn(err, r.stderr)

    def test_default_config_path_is_beside_the_installation(self):
        # The binary lives in <build>/src/agent/agent, so the default is <build>/src/etc/cfg.json.
        from agent_harness import AGENT_BIN
        want = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(AGENT_BIN))),
                            "etc", "cfg.json")
        r = run([])
        self.assertEqual(r.returncode, 1)
        self.assertIn("config file: " + want + " is not existent", r.stderr)
        r = run(["-h"])
        self.assertIn('(default "' + want + '")', r.stderr)

    def test_parse_error_line(self):
        bad = os.path.join(self.tmp, "bad.json")
        with open(bad, "w") as f:
            f.write('{"interval": {"cpu": 30.5}}')
        r = run(["-c", bad])
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config\.cpp:\d+: "
                         r"\[ERROR\]\[config\]\[LoadConfig\] parse config file: " + bad + " fail: ")

    def test_check(self):
        good = base_config(self.tmp, http={"enabled": True, "listen_port": free_port()})
        good["log"]["logdir"] = os.path.join(self.tmp, "not-yet", "log")
        blocker = os.path.join(self.tmp, "a-file")
        with open(blocker, "w") as f:
            f.write("x")

        def variant(name, edit):
            cfg = json.loads(json.dumps(good))
            edit(cfg)
            return write_config(self.tmp, cfg, name)

        def syntax(name, text):
            path = os.path.join(self.tmp, name)
            with open(path, "w") as f:
                f.write(text)
            return path

        example = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "etc", "cfg.example.json")
        missing = os.path.join(self.tmp, "missing.json")
        cases = [
            # file, exit status, stdout, stderr (exact, "{p}" is the file)
            (write_config(self.tmp, good, "good.json"), 0, "configuration OK\n", ""),
            (example, 1, "", "{p}: transfer.token is still the placeholder \"change-me\" of the "
             "shipped configuration: set the upload token\n"),
            (syntax("comma.json", '{\n  "ip": "",\n  "zk": "a:1"\n  "transfer": {}\n}\n'), 1, "",
             "{p}: line 4, column 3: The JSON document has an improper structure: missing or "
             "superfluous commas, braces, missing keys, etc.\n"),
            (variant("unknown.json", lambda c: c["transfer"].update({"tokn": "x"})), 0,
             "configuration OK\n", "{p}: warning: unknown key \"transfer.tokn\" is ignored; the "
             "closest known key is \"transfer.token\"\n"),
            (variant("types.json", lambda c: (c["transfer"].update({"timeout": "5"}),
                                              c["interval"].update({"cpu": 1.5}))), 1, "",
             "{p}: json: cannot unmarshal string into field \"transfer.timeout\" of type int64\n"
             "{p}: json: cannot unmarshal number into field \"interval.cpu\" of type int64\n"),
            (variant("pattern.json", lambda c: c.update({"collector":
                {"filesys": {"mountPoint": {"whitelist": ["^(/"]}}}})), 1, "",
             "{p}: invalid regular expression \"^(/\" in collector.filesys.mountPoint.whitelist: "
             "missing ): ^(/\n"),
            (variant("placeholder.json", lambda c: c["transfer"].update(
                {"enabled": True, "token": "change-me"})), 1, "",
             "{p}: transfer.token is still the placeholder \"change-me\" of the shipped "
             "configuration: set the upload token\n"),
            (variant("port.json", lambda c: (c["http"].update({"listen_port": 70000}),
                                             c["log"].update({"logdir": blocker + "/log"}),
                                             c.pop("package"))), 1, "",
             "{p}: section \"package\" is missing\n"
             "{p}: log.logdir: " + blocker + "/log cannot be made: " + blocker +
             " is not a directory\n"
             "{p}: http.listen_port must be a port from 1 to 65535, not 70000\n"),
            (variant("rules.json", lambda c: (c["http"].update({"listen_port": 70000}),
                                              c["log"].update({"logdir": blocker + "/log"}),
                                              c["package"].update({"frequency": 0}))), 1, "",
             "{p}: package.frequency must be at least 1, not 0\n"
             "{p}: log.logdir: " + blocker + "/log cannot be made: " + blocker +
             " is not a directory\n"
             "{p}: http.listen_port must be a port from 1 to 65535, not 70000\n"),
            (missing, 1, "", "{p}: config file: {p} is not existent. maybe you need "
             "`mv cfg.example.json cfg.json`\n"),
        ]
        for path, status, out, err in cases:
            for flag in ("-t", "--check"):
                with self.subTest(file=os.path.basename(path), flag=flag):
                    r = run([flag, "-c", path])
                    self.assertEqual((r.returncode, r.stdout, r.stderr),
                                     (status, out, err.replace("{p}", path)))
        # Nothing was started or made: no log directory, the port free.
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "not-yet")))
        self.assertEqual(run(["--version"]).stdout.split(" (commit ")[0], "2.4.1")
        self.assertRegex(run(["--version"]).stdout, r"^2\.4\.1 \(commit [0-9a-f]{7,40}\)\n$")

    def test_unknown_keys_warned_at_start(self):
        cfg = base_config(self.tmp)
        cfg["transfer"]["tokn"] = "x"
        cfg["intervall"] = {}
        agent = Agent(["-c", write_config(self.tmp, cfg, "typo.json")], cwd=self.tmp)
        try:
            self.assertTrue(agent.wait_for_stdout("[main] start agent success", timeout=60),
                            agent.stderr())
        finally:
            self.assertEqual(agent.stop(15), 0)
        text = "".join(open(os.path.join(self.tmp, "log", n)).read()
                       for n in os.listdir(os.path.join(self.tmp, "log")) if n.endswith(".log"))
        warned = [line[line.index("[WARN]"):] for line in text.splitlines()
                  if "[WARN][config][LoadConfig]" in line]
        self.assertEqual(warned, [
            "[WARN][config][LoadConfig] unknown key \"transfer.tokn\" is ignored; the closest "
            "known key is \"transfer.token\"",
            "[WARN][config][LoadConfig] unknown key \"intervall\" is ignored; the closest known "
            "key is \"interval\""])

    def test_upload_outcomes(self):
        for status, body, want_out, want_code in [
            (200, "ok", "success\n", 0),
            (400, '{"RetCode":110101,"Message":"bad"}', 'error: {"RetCode":110101,"Message":"bad"}\n', 1),
        ]:
            with self.subTest(status=status):
                server = UploadServer(status, body)
                try:
                    cfg = base_config(self.tmp, http={"enabled": True, "listen_port": server.port})
                    path = write_config(self.tmp, cfg, "upload.json")
                    r = run(["-c", path, "-u", "-d", LONG_DATA])
                finally:
                    server.close()
                self.assertEqual(r.returncode, want_code, r.stderr)
                self.assertEqual(r.stdout, want_out)
                self.assertEqual(server.requests, [("/api/update", "application/json", LONG_DATA)])
                # quiet load: no "read config file" line in upload mode
                self.assertNotIn("read config file", r.stderr)

    def test_upload_without_listener(self):
        port = free_port()
        cfg = base_config(self.tmp, http={"enabled": False, "listen_port": port})
        path = write_config(self.tmp, cfg, "nolisten.json")
        r = run(["-c", path, "-u", "-d", LONG_DATA])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith('error: Post "http://127.0.0.1:%d/api/update": ' % port),
                        r.stdout)
        self.assertIn("onnect", r.stdout)


if __name__ == "__main__":
    unittest.main()
