// SPDX-License-Identifier: Apache-2.0
// The full paths of the methods of tessel3.proto's services that the agent calls, as they go on
// the wire.
#ifndef PROTO_METHODS_H_
#define PROTO_METHODS_H_

namespace tessel3 {

inline constexpr char kUpdateMethod[] = "/tessel3.Transfer/Update";
inline constexpr char kStringUpdateMethod[] = "/tessel3.Transfer/StringUpdate";
inline constexpr char kHeartbeatAliveMethod[] = "/tessel3.RozavErovor/HeartbeatAlive";
inline constexpr char kReportVersionMethod[] = "/tessel3.RozavErovor/ReportVersion";
inline constexpr char kMonitorItemsMethod[] = "/tessel3.RozavErovor/MonitorItems";
inline constexpr char kKernelLogConfMethod[] = "/tessel3.RozavErovor/KernelLogConf";

}  // namespace tessel3

#endif  // PROTO_METHODS_H_
