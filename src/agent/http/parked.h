// SPDX-License-Identifier: Apache-2.0
// The books of a listener's parker: the connections it holds, by descriptor, each with its
// deadline and what it waits for; and, in the order they came, those held for a large-body
// place or for room in the budget (counted there while they wait). Not synchronised: the
// listener keeps it under its lock.
#ifndef AGENT_HTTP_PARKED_H_
#define AGENT_HTTP_PARKED_H_

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/http/budget.h"
#include "agent/http/connection.h"

namespace agent::http {

class ParkedSet {
 public:
  struct Entry {
    Conn* conn;
    SteadyTime deadline;
    Wait wait;
    Hold hold;
  };

  // `budget` must outlive the set.
  explicit ParkedSet(RequestBudget& budget) : budget_(budget) {}

  // Parks `c`; true when it is held for what is there already (a place freed, or room made,
  // before it was counted has told nobody).
  bool Add(Conn* c, SteadyTime deadline, Wait wait, Hold hold);
  // The connection parked on `fd` for its peer alone (not held); nullptr when there is none.
  const Entry* Armed(int fd) const;
  // Takes out the connection parked on `fd`, which must be there.
  Conn* Take(int fd);
  // Takes out the held connections that can go on now, in the order they waited: as many held
  // for a place as there are places free, and, while there is room, every one held for room.
  // They are to be read on (what they wait for may be here already).
  void TakeReleased(std::vector<std::pair<Conn*, Wait>>* ready);
  // Takes out the connections whose deadline has come by `now`.
  std::vector<Conn*> TakeLate(SteadyTime now);
  // Takes out every connection.
  std::vector<Conn*> TakeAll();
  // The earliest deadline of a parked connection; SteadyTime::max() when there is none.
  SteadyTime Earliest() const;

 private:
  using Map = std::unordered_map<int, Entry>;

  Conn* Take(Map::iterator it);
  // Takes out at most `limit` of the connections of `fds` still held for `hold`.
  void Release(std::vector<int>* fds, Hold hold, int limit,
               std::vector<std::pair<Conn*, Wait>>* ready);

  RequestBudget& budget_;
  Map parked_;
  std::set<std::pair<SteadyTime, int>> deadlines_;
  std::vector<int> waiting_place_fds_;  // in the order they waited
  std::vector<int> waiting_room_fds_;
};

}  // namespace agent::http

#endif  // AGENT_HTTP_PARKED_H_
