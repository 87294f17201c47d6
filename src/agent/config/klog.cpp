// SPDX-License-Identifier: Apache-2.0
#include "agent/config/klog.h"

#include <atomic>
#include <utility>

#include "absl/strings/str_cat.h"
#include "re2/re2.h"

namespace agent::config {
std::shared_ptr<const re2::RE2> CompileKlogPattern(const std::string& name, std::string* error) {
  // Checked before compiling, so an overlong name costs no compilation. The program size is known
  // only afterwards; until then max_mem bounds the memory.
  if (name.size() > kMaxKlogPatternBytes) {
    *error = absl::StrCat("pattern longer than ", kMaxKlogPatternBytes, " bytes");
    return nullptr;
  }
  // Quiet keeps RE2 from logging a bad pattern; the reason goes to `error` instead.
  re2::RE2::Options options(re2::RE2::Quiet);
  options.set_max_mem(kKlogPatternMaxMem);
  auto pattern = std::make_shared<const re2::RE2>(name, options);
  if (!pattern->ok()) {
    *error = pattern->error();
    return nullptr;
  }
  if (pattern->ProgramSize() > kMaxKlogProgram) {
    *error = absl::StrCat("pattern too large: ", pattern->ProgramSize(), " instructions, at most ",
                          kMaxKlogProgram);
    return nullptr;
  }
  return pattern;
}

void KlogRules::Publish(std::shared_ptr<const KlogConfs> confs) {
  current_.Set(std::move(confs));
  generation_.fetch_add(1);
}

void KlogRules::SetInited(bool inited) {
  // The exchange lets just one of several concurrent callers see the change from false to true.
  // The hook is copied under the lock and called after it, so it may itself call SetOnInited.
  if (inited_.exchange(inited) || !inited) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(hook_mu_);
    hook = on_inited_;
  }
  if (hook) hook();
}

void KlogRules::SetOnInited(std::function<void()> on_inited) {
  std::lock_guard<std::mutex> lock(hook_mu_);
  on_inited_ = std::move(on_inited);
}

bool KlogRules::FirstLookAtThisList() {
  const uint64_t now = generation_.load();
  // told_ starts at UINT64_MAX, so generation 0, before any Publish, is also told once.
  return told_.exchange(now) != now;
}

}  // namespace agent::config
