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
std::function<bool()>* g_refusal = nullptr;  // guarded by g_refusal_mu

bool Refused() {
  std::lock_guard<std::mutex> lock(g_refusal_mu);
  return g_refusal != nullptr && (*g_refusal)();
}

}  // namespace

absl::StatusOr<std::thread> StartThread(const std::string& name, std::function<void()> body) {
  try {
    if (Refused()) throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
    return std::thread([name, body = std::move(body)] {
      NameThisThread(name);
      body();
    });
  } catch (const std::system_error& e) {
    return absl::ResourceExhaustedError(absl::StrCat("cannot start thread ", name, ": ", e.what()));
  }
}

void SetThreadStartRefusal(std::function<bool()> refuse) {
  std::lock_guard<std::mutex> lock(g_refusal_mu);
  delete g_refusal;
  g_refusal = refuse ? new std::function<bool()>(std::move(refuse)) : nullptr;
}

}  // namespace common
