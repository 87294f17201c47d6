// SPDX-License-Identifier: Apache-2.0
// Per-interface traffic rates between the two newest readings of /proc/net/dev.
#ifndef AGENT_FUNCS_NET_H_
#define AGENT_FUNCS_NET_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/record.h"
#include "agent/toolkits/sys/net.h"
#include "common/clock.h"

namespace agent::funcs {

using toolkits::sys::NetIf;

// Differences between the newest and the previous record of one interface.
int64_t NetInBytes(const NetIf& now, const NetIf& before);
int64_t NetOutBytes(const NetIf& now, const NetIf& before);
int64_t NetInPackages(const NetIf& now, const NetIf& before);
int64_t NetOutPackages(const NetIf& now, const NetIf& before);
int64_t NetInErrors(const NetIf& now, const NetIf& before);
int64_t NetOutErrors(const NetIf& now, const NetIf& before);
int64_t NetInDropped(const NetIf& now, const NetIf& before);
int64_t NetOutDropped(const NetIf& now, const NetIf& before);
// Whole seconds between the two readings (truncated), on the monotonic reading.
int64_t NetTS(const NetIf& now, const NetIf& before);
using NetDeltaFn = int64_t (*)(const NetIf&, const NetIf&);

// The interface family: the two newest readings of every admitted interface, refreshed every
// "interval" "net" seconds, and the rate records and gauges computed from them.
class IfaceHistory {
 public:
  IfaceHistory(const HostGauges& gauges, std::string proc_root, std::string sys_root,
               common::Clock& clock)
      : gauges_(gauges),
        proc_root_(std::move(proc_root)),
        sys_root_(std::move(sys_root)),
        clock_(clock) {}

  // Reads the interfaces admitted by "collector" "ifaceprefix" and makes each reading the newest
  // of its interface's pair. An interface missing from three successful refreshes in a row
  // leaves the history and its gauge series are deleted; a failed read changes nothing.
  absl::Status UpdateIfStats();

  // 0 when the interface is unknown or has only one record.
  int64_t NetDelta(const std::string& iface, NetDeltaFn f) const;

  // Twelve records per interface with two readings (ten for names containing "vent"); no list
  // when none has two. An interface with a counter lower than in its previous reading (reset) is
  // left out until both readings come from after the reset.
  std::optional<std::vector<MetricValue>> NetMetrics() const;

 private:
  // The two newest readings of one interface, and how many refreshes in a row have not seen it.
  struct IfPair {
    std::shared_ptr<const NetIf> first;   // newest
    std::shared_ptr<const NetIf> second;  // the one before; absent after the first reading
    int absent = 0;
  };

  const HostGauges& gauges_;
  const std::string proc_root_;
  const std::string sys_root_;
  common::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, IfPair> ifaces_;  // guarded by mu_
};

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_NET_H_
