// SPDX-License-Identifier: Apache-2.0
#include "common/thread.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"

namespace common {
namespace {

std::mutex g_refusal_mu;
std::function<bool(const std::string&)>* g_refusal = nullptr;  // guarded by g_refusal_mu

bool Refused(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_refusal_mu);
  return g_refusal != nullptr && (*g_refusal)(name);
}

}  // namespace

absl::StatusOr<std::thread> StartThread(const std::string& name, std::function<void()> body) {
  try {
    if (Refused(name)) throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
    return std::thread([name, body = std::move(body)] {
      NameThisThread(name);
      body();
    });
  } catch (const std::system_error& e) {
    return absl::ResourceExhaustedError(absl::StrCat("cannot start thread ", name, ": ", e.what()));
  }
}

void SetThreadStartRefusal(std::function<bool(const std::string& name)> refuse) {
  std::lock_guard<std::mutex> lock(g_refusal_mu);
  delete g_refusal;
  g_refusal = refuse ? new std::function<bool(const std::string&)>(std::move(refuse)) : nullptr;
}

void JoinEnded(std::map<int64_t, std::thread>& threads, std::vector<int64_t>& ended) {
  for (int64_t id : ended) {
    auto it = threads.find(id);
    if (it == threads.end()) continue;
    it->second.join();  // it has ended, or is ending without the lock
    threads.erase(it);
  }
  ended.clear();
}

}  // namespace common
