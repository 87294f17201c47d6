// SPDX-License-Identifier: Apache-2.0
#include "agent/config/klog.h"

#include <atomic>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/snapshot.h"
#include "re2/re2.h"

namespace agent::config {
namespace {

common::Snapshot<KlogConfs>& Current() {
  static auto* s = new common::Snapshot<KlogConfs>();
  return *s;
}

std::atomic<bool> inited{false};
std::atomic<uint64_t> generation{0};

}  // namespace

std::shared_ptr<const re2::RE2> CompileKlogPattern(const std::string& name, std::string* error) {
  if (name.size() > kMaxKlogPatternBytes) {
    *error = absl::StrCat("pattern longer than ", kMaxKlogPatternBytes, " bytes");
    return nullptr;
  }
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

std::shared_ptr<const KlogConfs> KlogConfPointer() { return Current().Get(); }
void PublishKlogConfs(std::shared_ptr<const KlogConfs> confs) {
  Current().Set(std::move(confs));
  generation.fetch_add(1);
}
uint64_t KlogConfGeneration() { return generation.load(); }

bool KlogConfInited() { return inited.load(); }
void SetKlogConfInited(bool value) { inited.store(value); }

}  // namespace agent::config
