// SPDX-License-Identifier: Apache-2.0
// The memory one listener lets partial requests hold. Half of `max_buffered_bytes` is for large
// bodies, in places of `max_body_bytes` each: a body that grows past 64 KiB waits for a place,
// and one that has a place always reads on (it needs no more room), so they cannot wait for each
// other. The other half, the room, is for the rest: a connection holding more than 16 KiB stops
// being read while the room is used up. Small requests never wait for large ones.
#ifndef AGENT_HTTP_BUDGET_H_
#define AGENT_HTTP_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "agent/http/connection.h"

namespace agent::http {

class RequestBudget {
 public:
  // `wake` is called when a place or room is given back while connections wait for one.
  RequestBudget(size_t max_buffered_bytes, size_t max_body_bytes, std::function<void()> wake);

  // Gives `c` a large-body place if one is free (what it held is no longer charged then).
  bool TakeLargePlace(Conn* c);
  void GiveLargePlace(Conn* c);
  // Counts what `c` holds against the room (a request with a place is bounded by the body cap
  // instead).
  void Recharge(Conn* c);
  // Gives back all `c` holds, as it is closed.
  void Release(Conn* c);
  bool RoomForPartials() const { return held_.load() < static_cast<int64_t>(room_); }
  int free_places() const { return free_large_.load(); }

  // Counts a connection parked for `hold` (kPlace or kRoom); true when what it waits for is
  // there already (given back before it was counted, which has told nobody).
  bool AddWaiter(Hold hold);
  // Counts it out when it is taken out of the parker.
  void RemoveWaiter(Hold hold);

 private:
  const std::function<void()> wake_;
  const size_t room_;                  // bytes partial requests without a large-body place may hold
  std::atomic<int> free_large_;        // large-body places free
  std::atomic<int64_t> held_{0};       // bytes held by partial requests without a place
  std::atomic<int> waiting_place_{0};  // connections parked for a large-body place
  std::atomic<int> waiting_room_{0};   // connections parked for room
};

}  // namespace agent::http

#endif  // AGENT_HTTP_BUDGET_H_
