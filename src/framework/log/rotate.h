// SPDX-License-Identifier: Apache-2.0
// One open logger: its line queue, its file and its rotation state.
#ifndef FRAMEWORK_LOG_ROTATE_H_
#define FRAMEWORK_LOG_ROTATE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "framework/log/log.h"

namespace framework::log {

// "<dir>/<prefix><yyyymmdd><index><suffix>" for the local date of `t`.
std::string LogFileName(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, absl::Time t, int index);

// The index in a log file name: the name must start with "<dir>/"; the rest is matched against
// "<prefix>[0-9]{8}(.*)<suffix>" (prefix and suffix taken as regular expressions, unchanged).
absl::StatusOr<int> ParseIndex(const std::string& dir, const std::string& prefix,
                               const std::string& suffix, const std::string& name);

class RotateLogger {
 public:
  // Applies the defaults, finds the starting index from today's files, creates the directory
  // and opens the file.
  static absl::StatusOr<RotateLogger*> Open(const Options& options);

  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;
  ~RotateLogger();

  // Formats and queues one line; waits while the queue is full. With no other caller writing,
  // writes the queue out before returning. False when the logger has been closed (the line was
  // not taken).
  bool Push(Level level, std::string_view message);

  // Stops taking lines, writes out every queued line, closes the file. Idempotent.
  void Close();

  Level level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(Level level) { level_.store(level, std::memory_order_relaxed); }
  std::string current_file();

 private:
  RotateLogger() = default;
  // Becomes the writer and writes the queue out until it is empty; `lock` holds mu_ and no other
  // caller is writing. mu_ is released while writing.
  void WriteQueued(std::unique_lock<std::mutex>& lock);
  // Rotation decision for the line numbered `count`; called by the writer only.
  void Rotate(uint64_t count, bool* checked_exists);
  void WritePending();
  bool SwitchTo(const std::string& name);

  std::string dir_, prefix_, suffix_;
  int64_t size_limit_ = 0;
  common::Clock* clock_ = nullptr;
  std::atomic<Level> level_{Level::kDebug};

  // Guards queue_, closing_, writing_ and current_file_.
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable writer_done_;
  std::vector<std::string> queue_;
  bool closing_ = false;
  bool writing_ = false;  // a caller is writing: the state below is its own until it clears this
  std::string current_file_;

  // The writer's state.
  int fd_ = -1;
  int index_ = 0;
  uint64_t count_ = 0;
  std::string pending_;
  std::vector<std::string> batch_;
};

}  // namespace framework::log

#endif  // FRAMEWORK_LOG_ROTATE_H_
