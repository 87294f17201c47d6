#!/usr/bin/env bash
# Installs what is needed, builds the optimised agent and runs it in the foreground with the demo
# configuration under build/demo (logs, spool and fatal.log land there). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh release

demo="$PWD/build/demo"
mkdir -p "$demo"
# The demo configuration: the example file with every path moved under build/demo.
python3 - "$demo" <<'PY'
import json, sys
demo = sys.argv[1]
cfg = json.load(open("etc/cfg.example.json"))
cfg["ip"] = "127.0.0.1"
cfg["zk"] = "127.0.0.1:2181"
cfg["log"]["logdir"] = demo + "/log"
cfg["resend"]["datadir"] = demo + "/spool"
cfg["resend"]["datadirgray"] = demo + "/spool-gray"
cfg["transfer"]["gray"] = ""
cfg["http"]["enabled"] = False
json.dump(cfg, open(demo + "/cfg.json", "w"), indent=2)
PY
echo "demo: configuration $demo/cfg.json, log files in $demo/log (tail -f them in another shell)"
exec build/release/src/agent/agent -c "$demo/cfg.json"
