// SPDX-License-Identifier: Apache-2.0
#ifndef AGENT_VERSION_H_
#define AGENT_VERSION_H_

namespace agent {

// Reported by -v, the version report to the heartbeat service and the HTTP version route.
inline constexpr char kVersion[] = "2.4.1";

}  // namespace agent

#endif  // AGENT_VERSION_H_
