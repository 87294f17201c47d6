#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every Debian 12 package the project needs to build, test, benchmark and run its demo.
# Idempotent: packages already installed are skipped, and apt is not touched when nothing is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  libnghttp2-dev libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  python3-grpcio python3-protobuf
  libabsl-dev libsimdjson-dev libzookeeper-mt-dev zookeeper
  libre2-dev libcpp-httplib-dev libcurl4-openssl-dev zlib1g-dev uuid-dev
  libgoogle-perftools-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-tidy clang libclang-rt-14-dev lld iproute2 procps curl python3
  prometheus libssl-dev libbrotli-dev wrk lintian nftables vde2 rsyslog logrotate man-db
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
