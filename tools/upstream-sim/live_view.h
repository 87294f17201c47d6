// SPDX-License-Identifier: Apache-2.0
// A compact account of what the stand-in upstream received over a period, for people watching a
// demo: requests by method, records by metric family, and the last value of a few headline
// metrics of the host.
#ifndef TOOLS_UPSTREAM_SIM_LIVE_VIEW_H_
#define TOOLS_UPSTREAM_SIM_LIVE_VIEW_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "proto/tessel3.pb.h"

namespace upstream_sim {

class LiveView {
 public:
  // One request of `method` ("/tessel3.Transfer/Update"), answered with success or not.
  void Request(const std::string& method, bool ok);
  // The records of an accepted request.
  void Records(const tessel3::TransferRequest& request);
  void Records(const tessel3::TransferStringRequest& request);
  // The account of the period that ends at `now` (of length `period`), then a new period begins.
  // Headline values are kept across periods.
  std::string Take(absl::Duration period, absl::Time now);
  // Takes and releases the lock: what the handlers did under it comes before what the caller does
  // next (the end of serving orders them too, but through gRPC's own locks, which the race
  // checker does not see).
  void Settle() { std::lock_guard<std::mutex> lock(mu_); }

 private:
  void Family(const std::string& metric);

  std::mutex mu_;
  std::map<std::string, std::pair<int64_t, int64_t>> methods_;  // short name -> (ok, failed)
  std::map<std::string, int64_t> families_;
  int64_t records_ = 0;
  // metric -> (value, endpoint) of the latest whole-host record
  std::map<std::string, std::pair<double, std::string>> headline_;
};

}  // namespace upstream_sim

#endif  // TOOLS_UPSTREAM_SIM_LIVE_VIEW_H_
