// SPDX-License-Identifier: Apache-2.0
// Finding the host's own address when the configuration does not give one: the SSH server's
// private listen address, or else the local address of a TCP connection to a ZooKeeper server.
#ifndef AGENT_CONFIG_LOCAL_IP_H_
#define AGENT_CONFIG_LOCAL_IP_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "common/clock.h"

namespace agent::config {

inline constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";

// True when `ip` holds, anywhere in it, four groups of one to three digits joined by single points
// (such an address is taken as configured and never resolved).
bool LooksConfigured(std::string_view ip);

// True only for IPv4 addresses (plain or IPv4-mapped IPv6) in 10/8, 172.16/12 and 192.168/16.
bool isPriviteIP(std::string_view addr);

// False for "", "0.0.0.0", "::" and anything isPriviteIP rejects.
bool checkAddr(std::string_view addr);

// The first "ListenAddress <private address>" of the SSH server's configuration file.
std::optional<std::string> getSSHAddr(const std::string& path = kSshdConfig);
// The same on the file's text.
std::optional<std::string> ParseSshListenAddress(std::string_view text);

struct ResolveOptions {
  std::string sshd_config = kSshdConfig;
  common::Clock* clock = nullptr;  // the pauses between attempts; nullptr: system clock
  absl::Duration pause = absl::Seconds(6);
  absl::Duration dial_timeout = absl::Seconds(10);
  bool startup = true;  // where the ZooKeeper method's success line goes: stderr (true) or log
  common::StopFlag* stop = nullptr;  // ends the attempts early (Cancelled)
};

// Resolves the address from sshd_config or by dialling each server of `zk` (comma-separated
// host:port) up to ten times. Writes the progress and error lines; the error is returned after the
// "from all zk" line when every server failed.
absl::StatusOr<std::string> ResolveLocalIp(const std::string& zk, const ResolveOptions& options);

// Resolves with the current record's "zk" and stores the address in the record's `Ip`; the error
// when no address can be found (the agent then ends with status 1).
absl::Status InitLocalIp(const ResolveOptions& options);

}  // namespace agent::config

#endif  // AGENT_CONFIG_LOCAL_IP_H_
