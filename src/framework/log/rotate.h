// SPDX-License-Identifier: Apache-2.0
// One open logger: its line queue, its writer thread, its file and its rotation state.
#ifndef FRAMEWORK_LOG_ROTATE_H_
#define FRAMEWORK_LOG_ROTATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
  // Applies the defaults, finds the starting index from today's files, creates the directory,
  // opens the file and starts the writer thread.
  static absl::StatusOr<std::unique_ptr<RotateLogger>> Open(const Options& options);

  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;
  // Close(kCloseWait).
  ~RotateLogger();

  // Formats and queues one line; never waits for the file. With the queue full the line is
  // dropped and counted; the writer logs the count once it has taken the queue. False when the
  // logger has been closed (the line was not taken).
  bool Push(Level level, std::string_view message);

  // Stops taking lines; the writer writes out every queued line and closes the file. Waits at
  // most `limit` for that and returns whether it happened: a writer held longer by its file
  // (a hung disk) finishes on its own, keeping what it needs. Idempotent.
  bool Close(absl::Duration limit);

  Level level() const;
  void set_level(Level level);
  std::string current_file();
  // Lines dropped because the queue was full, since the logger opened.
  uint64_t dropped() const;

  // Loggers (and writers still finishing) alive in the process.
  static int64_t live();

 private:
  struct Core;
  explicit RotateLogger(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace framework::log

#endif  // FRAMEWORK_LOG_ROTATE_H_
