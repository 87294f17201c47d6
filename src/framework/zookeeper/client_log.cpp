// SPDX-License-Identifier: Apache-2.0
// The C client's own log lines, into the agent's log at a bounded rate.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "framework/log/log.h"
#include "framework/zookeeper/zk.h"

namespace framework::zookeeper {

bool LineLimiter::Admit(std::chrono::steady_clock::time_point now, int64_t* left_out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ && now < next_) {
    ++left_out_;
    return false;
  }
  started_ = true;
  next_ = now + every_;
  *left_out = left_out_;
  left_out_ = 0;
  return true;
}

std::string ClientLogText(std::string_view message, int64_t left_out) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  std::string text(message);
  if (left_out > 0)
    absl::StrAppend(&text, " (", left_out, " lines of the client left out before it)");
  return text;
}

void ClientLogLine(const char* message) {
  // The client writes a line for every failed attempt to reach a server: with the ensemble down,
  // tens a second from every host. The log gets the first, then at most one each 10 s.
  static LineLimiter limiter(std::chrono::seconds(10));
  int64_t left_out = 0;
  if (!limiter.Admit(std::chrono::steady_clock::now(), &left_out)) return;
  framework::log::ERROR(
      absl::StrCat("[zookeeper] ", ClientLogText(message != nullptr ? message : "", left_out)));
}

}  // namespace framework::zookeeper
