#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of the agent from the release build:
#   scripts/package.sh [revision]      -> build/package/agent_<version>-<revision>_<arch>.deb
# then runs lintian on it: errors fail the build. Warnings kept, and why:
#   initial-upload-closes-no-bugs      the package is not uploaded to Debian;
#   maintainer-script-calls-start-stop-daemon   without systemd (containers) postinst starts
#                                      again the agents that the upgrade stopped;
#   non-standard-file-perm 0640 (etc/agent/cfg.json)   the file holds the upload token.
set -euo pipefail
cd "$(dirname "$0")/.."
revision="${1:-1}"
bash scripts/deps.sh >/dev/null
bash scripts/build.sh release src/agent/agent >/dev/null
version="$(sed -n 's/.*kVersion\[\] = "\(.*\)";/\1/p' src/agent/version.h)-$revision"
arch="$(dpkg --print-architecture)"
out="build/package"
root="$out/root-$revision"
rm -rf "$root"
mkdir -p "$root/DEBIAN"

install -D -m 0755 build/release/src/agent/agent "$root/usr/bin/agent"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/agent"
install -D -m 0644 packaging/agent.service "$root/lib/systemd/system/agent.service"
mkdir -p "$root/usr/share/man/man1"
gzip -9n < packaging/agent.1 > "$root/usr/share/man/man1/agent.1.gz"
chmod 0644 "$root/usr/share/man/man1/agent.1.gz"
# The shipped configuration: the example with the package's directories. It holds the upload
# token, so only root reads it.
mkdir -p "$root/etc/agent"
python3 - "$root/etc/agent/cfg.json" <<'PY'
import json, sys
cfg = json.load(open("etc/cfg.example.json"))
cfg["log"]["logdir"] = "/var/log/agent"
cfg["resend"].update({"datadir": "/var/lib/agent/spool", "datadirgray": "/var/lib/agent/spool-gray"})
cfg["plugin"]["dir"] = "/var/lib/agent/plugin"
with open(sys.argv[1], "w") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
PY
chmod 0640 "$root/etc/agent/cfg.json"
doc="$root/usr/share/doc/agent"
install -D -m 0644 packaging/copyright "$doc/copyright"
install -D -m 0644 packaging/prometheus.yml "$doc/examples/prometheus.yml"
# The operator's page stays uncompressed: the unit's Documentation= names it as it is.
install -m 0644 packaging/operator.md "$doc/operator.md"
install -m 0644 README.md "$doc/README.md"
gzip -9n < README.md > "$doc/README.md.gz" && rm "$doc/README.md"
{
  echo "agent ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- Agent maintainers <agent-maintainers@lists.example.org>  $(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n > "$doc/changelog.Debian.gz"
chmod 0644 "$doc/changelog.Debian.gz" "$doc/README.md.gz"

install -m 0644 packaging/deb/conffiles "$root/DEBIAN/conffiles"
for script in prerm postinst postrm; do
  install -m 0755 "packaging/deb/$script" "$root/DEBIAN/$script"
done
installed_kib="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
cat > "$root/DEBIAN/control" <<CONTROL
Package: agent
Version: $version
Architecture: $arch
Maintainer: Agent maintainers <agent-maintainers@lists.example.org>
Installed-Size: $installed_kib
Depends: libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12), libsimdjson14, zlib1g, libnghttp2-14 (>= 1.52.0), libcurl4, procps, iproute2, gawk | mawk
Section: admin
Priority: optional
Description: host monitoring agent for Linux servers
 One long-running daemon that samples the host (CPU, network, disks, file
 systems, memory, load, files, sockets, processes, its own health), batches
 the samples and delivers them over gRPC to upstream Transfer servers found
 through ZooKeeper, spools what it cannot deliver and resends it later, and
 serves a local HTTP API.
CONTROL
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -print0 | sort -z | xargs -0 md5sum |
  sed 's| \./| |') > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
deb="$out/agent_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" > "$out/lintian-$revision.txt" 2>&1 || true
  if grep -q '^E:' "$out/lintian-$revision.txt"; then
    grep '^E:' "$out/lintian-$revision.txt" >&2
    echo "lintian reports errors (all of it in $out/lintian-$revision.txt)" >&2
    exit 1
  fi
fi
