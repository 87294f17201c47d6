// SPDX-License-Identifier: Apache-2.0
#include "agent/http/budget.h"

#include <algorithm>
#include <utility>

namespace agent::http {

RequestBudget::RequestBudget(size_t max_buffered_bytes, size_t max_body_bytes,
                             std::function<void()> wake)
    : wake_(std::move(wake)),
      room_(max_buffered_bytes / 2),
      free_large_(static_cast<int>(
          std::max<size_t>(1, max_buffered_bytes / 2 / std::max<size_t>(1, max_body_bytes)))) {}

bool RequestBudget::TakeLargePlace(Conn* c) {
  int free = free_large_.load();
  do {
    if (free <= 0) return false;
  } while (!free_large_.compare_exchange_weak(free, free - 1));
  c->large = true;
  held_.fetch_sub(static_cast<int64_t>(c->charged));
  c->charged = 0;
  c->reader.ReserveBody();
  return true;
}

void RequestBudget::GiveLargePlace(Conn* c) {
  if (!c->large) return;
  c->large = false;
  free_large_.fetch_add(1);
  if (waiting_place_.load() > 0) wake_();
}

void RequestBudget::Recharge(Conn* c) {
  if (c->large) return;
  const size_t now = c->in.size() + c->reader.held();
  if (now == c->charged) return;
  held_.fetch_add(static_cast<int64_t>(now) - static_cast<int64_t>(c->charged));
  const bool freed = now < c->charged;
  c->charged = now;
  if (freed && waiting_room_.load() > 0) wake_();
}

void RequestBudget::Release(Conn* c) {
  held_.fetch_sub(static_cast<int64_t>(c->charged));
  if (c->charged > 0 && waiting_room_.load() > 0) wake_();
  GiveLargePlace(c);
}

bool RequestBudget::AddWaiter(Hold hold) {
  switch (hold) {
    case Hold::kNone:
      break;
    case Hold::kPlace:
      waiting_place_.fetch_add(1);
      return free_large_.load() > 0;
    case Hold::kRoom:
      waiting_room_.fetch_add(1);
      return RoomForPartials();
  }
  return false;
}

void RequestBudget::RemoveWaiter(Hold hold) {
  if (hold == Hold::kPlace) waiting_place_.fetch_sub(1);
  if (hold == Hold::kRoom) waiting_room_.fetch_sub(1);
}

}  // namespace agent::http
