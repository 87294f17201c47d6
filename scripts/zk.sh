#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A local ZooKeeper for the demo: Debian's server on 127.0.0.1, data and log under build/demo/zk.
#   scripts/zk.sh start [port]   start in the background (default port 2181) and wait until it serves
#   scripts/zk.sh stop           stop it
#   scripts/zk.sh status         say whether it runs and serves (exit 0 when it does, 3 otherwise)
set -euo pipefail
cd "$(dirname "$0")/.."

dir="$PWD/build/demo/zk"
pid_file="$dir/zk.pid"
port_file="$dir/port"
classpath="/etc/zookeeper/conf:/usr/share/java/zookeeper.jar"
main_class="org.apache.zookeeper.server.quorum.QuorumPeerMain"
java="${JAVA_HOME:+$JAVA_HOME/bin/}java"

running_pid() {
  [ -f "$pid_file" ] || return 1
  local pid
  pid="$(cat "$pid_file")"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# Prints the answer to a four-letter command ("" when nothing answers within 2 s).
ask() {
  local port="$1" word="$2"
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" && printf "%s" "$1" >&3 && cat <&3' \
    "$port" "$word" 2>/dev/null || true
}

# "ruok" is answered before the server takes requests; "srvr" reports a mode only once it does.
serving() {
  ask "$1" srvr | grep -q '^Mode: '
}

start() {
  local port="${1:-2181}"
  if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    echo "zk.sh: bad port: $port" >&2
    exit 2
  fi
  if pid="$(running_pid)"; then
    echo "ZooKeeper already running (pid $pid, port $(cat "$port_file" 2>/dev/null || echo '?'))"
    return 0
  fi
  if [ ! -f /usr/share/java/zookeeper.jar ] || ! command -v "$java" >/dev/null; then
    echo "zk.sh: Debian's zookeeper package (and Java) is needed: run scripts/deps.sh" >&2
    exit 1
  fi
  mkdir -p "$dir/data"
  # The settings every server of the tree starts from; the demo's ticks are of 2 s.
  sed -e '/^#/d' -e "s|@TICK_MS@|2000|" -e "s|@DATA_DIR@|$dir/data|" -e "s|@CLIENT_PORT@|$port|" \
    -e "s|@CLIENT_ADDRESS@|127.0.0.1|" tests/support/zoo.cfg.in >"$dir/zoo.cfg"
  echo "$port" >"$port_file"
  # setsid: the server outlives this shell and a Ctrl-C typed into it.
  setsid "$java" -Xmx256m -Djava.net.preferIPv4Stack=true -cp "$classpath" "$main_class" \
    "$dir/zoo.cfg" </dev/null >>"$dir/zk.log" 2>&1 &
  echo $! >"$pid_file"
  for _ in $(seq 1 300); do
    if serving "$port"; then
      echo "ZooKeeper serving on 127.0.0.1:$port (pid $(cat "$pid_file"), data in $dir)"
      return 0
    fi
    if ! running_pid >/dev/null; then
      echo "zk.sh: ZooKeeper exited; the end of $dir/zk.log:" >&2
      tail -n 20 "$dir/zk.log" >&2
      rm -f "$pid_file"
      exit 1
    fi
    sleep 0.1
  done
  echo "zk.sh: ZooKeeper did not answer on 127.0.0.1:$port within 30 s (see $dir/zk.log)" >&2
  stop
  exit 1
}

stop() {
  local pid
  if ! pid="$(running_pid)"; then
    echo "ZooKeeper not running"
    rm -f "$pid_file"
    return 0
  fi
  kill "$pid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
  fi
  rm -f "$pid_file"
  echo "ZooKeeper stopped (pid $pid)"
}

status() {
  local pid port
  if ! pid="$(running_pid)"; then
    echo "ZooKeeper not running"
    exit 3
  fi
  port="$(cat "$port_file")"
  if serving "$port"; then
    echo "ZooKeeper serving on 127.0.0.1:$port (pid $pid)"
  else
    echo "ZooKeeper running (pid $pid) but not answering on 127.0.0.1:$port"
    exit 3
  fi
}

case "${1:-}" in
  start) start "${2:-2181}" ;;
  stop) stop ;;
  status) status ;;
  *)
    echo "usage: $0 start [port] | stop | status" >&2
    exit 2
    ;;
esac
