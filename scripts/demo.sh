#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is needed, builds the optimised agent and runs the demo: a local ZooKeeper, the
# stand-in upstream (Transfer + RozavErovor) registered in it, and the agent in the foreground.
# Everything lives under build/demo; Ctrl-C stops the agent, then the upstream and ZooKeeper.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh release

demo="$PWD/build/demo"
mkdir -p "$demo"
zk_port="${DEMO_ZK_PORT:-2181}"
bash scripts/zk.sh start "$zk_port"

received="$demo/upstream.jsonl"
: >"$received"
build/release/tools/upstream-sim/upstream-sim --zk "127.0.0.1:$zk_port" \
  --transfer-path /demo/transfer --hbs-path /demo/heartbeat --out "$received" --live-every 5 \
  >"$demo/upstream-sim.out" 2>&1 &
sim_pid=$!
view_pid=""
cleanup() {
  [ -z "$view_pid" ] || kill "$view_pid" 2>/dev/null || true
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  bash scripts/zk.sh stop || true
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  grep -q "listening on" "$demo/upstream-sim.out" 2>/dev/null && break
  sleep 0.1
done
cat "$demo/upstream-sim.out"

# The demo configuration: the example file with every path under build/demo, the name-service
# paths the upstream registered under, and short intervals so that traffic shows at once.
http_port="${DEMO_HTTP_PORT:-1988}"
python3 - "$demo" "$zk_port" "$http_port" <<'PY'
import json, sys
demo, zk_port = sys.argv[1], sys.argv[2]
cfg = json.load(open("etc/cfg.example.json"))
cfg["ip"] = "127.0.0.1"
cfg["zk"] = "127.0.0.1:" + zk_port
cfg["heartbeat"].update({"ns": "/demo/heartbeat", "alive_interval": 5})
cfg["transfer"].update({"ns": "/demo/transfer", "gray": "", "token": "demo-token"})
for key in ("load", "cpu", "net", "diskio"):
    cfg["interval"][key] = 5
cfg["log"].update({"logdir": demo + "/log", "loglevel": "DEBUG"})
cfg["resend"].update({"datadir": demo + "/spool", "datadirgray": demo + "/spool-gray"})
cfg["http"].update({"enabled": True, "listen_port": int(sys.argv[3])})
json.dump(cfg, open(demo + "/cfg.json", "w"), indent=2)
PY
echo "demo: agent configuration $demo/cfg.json, agent log in $demo/log"
echo "demo: every 5 s the upstream's live view below sums up what it received; the raw requests"
echo "demo: are appended to $received"
tail -n 0 -f "$demo/upstream-sim.out" &
view_pid=$!
# Once the local API answers: a few pushes through it (the upload mode posts to /api/update, a
# text record and a whole batch go straight to the routes), then the statistics.
(
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$http_port/api/version" >/dev/null 2>&1 && break
    sleep 0.1
  done
  now=$(date +%s)
  echo "demo: agent -u -d (upload mode): $(build/release/src/agent/agent -c "$demo/cfg.json" -u \
    -d "[{\"Metric\":\"demo.push.requests\",\"Endpoint\":\"demo-host\",\"Value\":42,\"Timestamp\":$now,\"MetricType\":\"gauge\",\"Frequency\":60}]")"
  echo "demo: POST /api/update (text record): $(curl -s -X POST "http://127.0.0.1:$http_port/api/update" \
    -d "[{\"Metric\":\"demo.push.state\",\"Endpoint\":\"demo-host\",\"Value\":\"ok\",\"Timestamp\":$now}]")"
  echo "demo: POST /api/upload: $(curl -s -X POST "http://127.0.0.1:$http_port/api/upload" \
    -d "{\"SessionId\":\"demo-1\",\"Token\":\"demo-token\",\"MetricValues\":[{\"Metric\":\"demo.push.latency_ms\",\"Endpoint\":\"demo-host\",\"Value\":3.5,\"Timestamp\":$now}]}")"
  echo "demo: GET /api/stats:"
  curl -s "http://127.0.0.1:$http_port/api/stats" | python3 -m json.tool | head -n 40
) &
build/release/src/agent/agent -c "$demo/cfg.json" || true
echo "demo: the upstream received:"
tail -n 5 "$received" || true
