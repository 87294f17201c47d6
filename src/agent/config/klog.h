// SPDX-License-Identifier: Apache-2.0
// The kernel-log keyword rules and the flag that says they have been loaded. They never come from
// the configuration file: the watch-list task fills them from the RozavErovor service, and a reload
// of the file leaves them as they are.
#ifndef AGENT_CONFIG_KLOG_H_
#define AGENT_CONFIG_KLOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/snapshot.h"

namespace re2 {
class RE2;
}

namespace agent::config {

struct KlogConf {
  int64_t Id = 0;
  std::string Name;  // the regular expression looked for; also the identity of a match
  std::string Content;
  std::string ShortName;  // the value of the record tag
  // `Name` compiled once when the list is published; nullptr when it is not a usable pattern
  // (the rule then matches nothing and `PatternError` says why).
  std::shared_ptr<const re2::RE2> Pattern;
  std::string PatternError;
};

using KlogConfs = std::vector<KlogConf>;

// Bounds of the patterns, which come from outside: what a list of the worst patterns can cost in
// memory and per kernel line. A longer Name is not compiled; a Name whose program has more
// instructions than kMaxKlogProgram (a repetition such as "[a-z]{1000}" is that many) or does not
// fit its memory budget (program and matching caches) is refused; a list's programs are at most
// kMaxKlogListProgram instructions in all (a rule beyond is refused). A refused rule matches
// nothing. Common rules ("Out of memory", "I/O error.*sd[a-z]") take 20 to 50 instructions.
inline constexpr size_t kMaxKlogPatternBytes = 512;
inline constexpr int kMaxKlogProgram = 256;
inline constexpr int kMaxKlogListProgram = 16384;
inline constexpr int64_t kKlogPatternMaxMem = 32 << 10;

// Compiles a rule's Name within the bounds above: the pattern, or why it cannot be used.
std::shared_ptr<const re2::RE2> CompileKlogPattern(const std::string& name, std::string* error);

// The rules in force and what the watcher and the collector need to know of them. One instance
// per agent: the watch-list task publishes, the watcher and the collector read.
class KlogRules {
 public:
  // The current list, whole (never torn): an empty list before the first load.
  std::shared_ptr<const KlogConfs> Get() const { return current_.Get(); }
  void Publish(std::shared_ptr<const KlogConfs> confs);
  // Counts the lists published: a reader can tell that the list changed since it last looked.
  uint64_t generation() const { return generation_.load(); }

  // False until a list with a rule has been loaded (a rule whose pattern cannot be used counts).
  bool inited() const { return inited_.load(); }
  // Setting it where it was unset calls the hook, on the caller's thread.
  void SetInited(bool inited);
  // What waits for the first rules (the kernel-log watcher) is told of them at once.
  void SetOnInited(std::function<void()> on_inited);

  // True the first time it is asked about the list now published: an empty list is told once
  // per list, not once per kernel line.
  bool FirstLookAtThisList();

 private:
  common::Snapshot<KlogConfs> current_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> inited_{false};
  std::atomic<uint64_t> told_{UINT64_MAX};
  std::mutex hook_mu_;
  std::function<void()> on_inited_;  // guarded by hook_mu_
};

}  // namespace agent::config

#endif  // AGENT_CONFIG_KLOG_H_
