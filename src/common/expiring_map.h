// SPDX-License-Identifier: Apache-2.0
// A map whose entries expire a fixed time after they were last stored. Expired entries are
// removed lazily: on access, at most once per sweep period, with the time the caller passes
// (an injected clock in tests). No thread of its own. Not thread-safe; one owner.
#ifndef COMMON_EXPIRING_MAP_H_
#define COMMON_EXPIRING_MAP_H_

#include <map>
#include <utility>

#include "absl/time/time.h"

namespace common {

template <typename K, typename V>
class ExpiringMap {
 public:
  ExpiringMap(absl::Duration life, absl::Duration sweep_every)
      : life_(life), sweep_every_(sweep_every) {}

  // The live value stored under `key`, or nullptr.
  V* Find(const K& key, absl::Time now) {
    MaybeSweep(now);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.second <= now) return nullptr;
    return &it->second.first;
  }
  bool Contains(const K& key, absl::Time now) { return Find(key, now) != nullptr; }

  // Stores `value`; its life starts again.
  void Put(const K& key, V value, absl::Time now) {
    MaybeSweep(now);
    entries_.insert_or_assign(key, std::make_pair(std::move(value), now + life_));
  }

  // Entries held, expired ones not yet swept included.
  size_t size() const { return entries_.size(); }

 private:
  void MaybeSweep(absl::Time now) {
    if (now - last_sweep_ < sweep_every_) return;
    last_sweep_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.second <= now ? entries_.erase(it) : std::next(it);
    }
  }

  absl::Duration life_;
  absl::Duration sweep_every_;
  absl::Time last_sweep_ = absl::InfinitePast();
  std::map<K, std::pair<V, absl::Time>> entries_;
};

}  // namespace common

#endif  // COMMON_EXPIRING_MAP_H_
