#!/usr/bin/env bash
# Installs a release build under /opt/agent (bin/, etc/) and the systemd unit.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${PREFIX:-/opt/agent}"
install -D -m 0755 build/release/src/agent/agent "$prefix/bin/agent"
install -D -m 0640 etc/cfg.example.json "$prefix/etc/cfg.example.json"
[ -f "$prefix/etc/cfg.json" ] || install -m 0640 etc/cfg.example.json "$prefix/etc/cfg.json"
install -D -m 0644 packaging/agent.service /etc/systemd/system/agent.service
echo "installed to $prefix; edit $prefix/etc/cfg.json, then: systemctl enable --now agent"
