// SPDX-License-Identifier: Apache-2.0
// What the pool and its connections share inside the module.
#ifndef FRAMEWORK_ZOOKEEPER_INTERNAL_H_
#define FRAMEWORK_ZOOKEEPER_INTERNAL_H_

#include <memory>

#include "framework/zookeeper/zk.h"

namespace framework::zookeeper {

inline bool SessionGone(int state) {
  return state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE;
}

// Context of one armed child watch. The C client may also hand a child watch the session's
// state changes; those are passed over while the session lives (the client re-arms the watch
// after a reconnect), so the callback runs exactly once: on the change, or when the session ends.
// It owns a reference to its connection: closing a handle drops its armed watches silently, so
// the handle stays open until the watch has been delivered (or the pool closes).
struct WatchCtx {
  WatchFn fn;
  std::shared_ptr<ZkConn> conn;
};

}  // namespace framework::zookeeper

#endif  // FRAMEWORK_ZOOKEEPER_INTERNAL_H_
