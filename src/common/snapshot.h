// SPDX-License-Identifier: Apache-2.0
// A value replaced whole and read whole: readers get a shared pointer to an immutable version
// and keep it as long as they need, writers publish a new one.
#ifndef COMMON_SNAPSHOT_H_
#define COMMON_SNAPSHOT_H_

#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <typename T>
class Snapshot {
 public:
  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  // nullptr publishes an empty value.
  void Set(std::shared_ptr<const T> v) {
    if (v == nullptr) v = std::make_shared<T>();
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_ = std::make_shared<T>();
};

}  // namespace common

#endif  // COMMON_SNAPSHOT_H_
