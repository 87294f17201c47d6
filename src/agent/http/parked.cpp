// SPDX-License-Identifier: Apache-2.0
#include "agent/http/parked.h"

#include <cstddef>
#include <cstdint>

namespace agent::http {

bool ParkedSet::Add(Conn* c, SteadyTime deadline, Wait wait, Hold hold) {
  parked_[c->fd] = {c, deadline, wait, hold};
  deadlines_.insert({deadline, c->fd});
  switch (hold) {
    case Hold::kNone:
      return false;
    case Hold::kPlace:
      waiting_place_fds_.push_back(c->fd);
      break;
    case Hold::kRoom:
      waiting_room_fds_.push_back(c->fd);
      break;
  }
  return budget_.AddWaiter(hold);
}

const ParkedSet::Entry* ParkedSet::Armed(int fd) const {
  auto it = parked_.find(fd);
  if (it == parked_.end() || it->second.hold != Hold::kNone) return nullptr;
  return &it->second;
}

Conn* ParkedSet::Take(int fd) { return Take(parked_.find(fd)); }

Conn* ParkedSet::Take(Map::iterator it) {
  Conn* conn = it->second.conn;
  deadlines_.erase({it->second.deadline, it->first});
  budget_.RemoveWaiter(it->second.hold);
  parked_.erase(it);
  return conn;
}

void ParkedSet::Release(std::vector<int>* fds, Hold hold, int limit,
                        std::vector<std::pair<Conn*, Wait>>* ready) {
  size_t i = 0;
  for (; i < fds->size() && limit > 0; ++i) {
    auto it = parked_.find((*fds)[i]);
    if (it == parked_.end() || it->second.hold != hold) continue;  // gone meanwhile
    ready->emplace_back(Take(it), Wait::kRead);
    --limit;
  }
  fds->erase(fds->begin(), fds->begin() + static_cast<std::ptrdiff_t>(i));
}

void ParkedSet::TakeReleased(std::vector<std::pair<Conn*, Wait>>* ready) {
  if (!waiting_place_fds_.empty()) {
    Release(&waiting_place_fds_, Hold::kPlace, budget_.free_places(), ready);
  }
  if (!waiting_room_fds_.empty() && budget_.RoomForPartials()) {
    Release(&waiting_room_fds_, Hold::kRoom, INT32_MAX, ready);
  }
}

std::vector<Conn*> ParkedSet::TakeLate(SteadyTime now) {
  std::vector<Conn*> late;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto it = parked_.find(deadlines_.begin()->second);
    if (it == parked_.end()) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    late.push_back(Take(it));
  }
  return late;
}

std::vector<Conn*> ParkedSet::TakeAll() {
  std::vector<Conn*> all;
  while (!parked_.empty()) all.push_back(Take(parked_.begin()));
  waiting_place_fds_.clear();
  waiting_room_fds_.clear();
  return all;
}

SteadyTime ParkedSet::Earliest() const {
  return deadlines_.empty() ? SteadyTime::max() : deadlines_.begin()->first;
}

}  // namespace agent::http
