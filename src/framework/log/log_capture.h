// SPDX-License-Identifier: Apache-2.0
// Test helper: routes the process-wide logger into a temporary directory and reads back what was
// written.
#ifndef FRAMEWORK_LOG_LOG_CAPTURE_H_
#define FRAMEWORK_LOG_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"

namespace framework::log {

class LogCapture {
 public:
  // Lines of a kind left out earlier in the process are no concern of the capture's.
  LogCapture() {
    ResetRepeatLimits();
    Open();
  }
  ~LogCapture() { Shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began.
  std::string Text() {
    Shutdown();
    std::string text = common::testing::ReadAllFiles(dir_.path());
    Open();
    return text;
  }
  // Each line logged since the capture began, without its time header ("[date time] "), so a
  // test can compare whole lines: level tag, message and nothing after it.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (absl::string_view line : absl::StrSplit(Text(), '\n', absl::SkipEmpty())) {
      const size_t header_end = line.find("] ");
      lines.emplace_back(header_end == absl::string_view::npos ? line
                                                               : line.substr(header_end + 2));
    }
    return lines;
  }
  bool ok() const { return ok_; }

 private:
  void Open() { ok_ = OpenLogger(Options{dir_.path(), "t", ".log", 50, "DEBUG", nullptr}).ok(); }

  common::testing::TempDir dir_;
  bool ok_ = false;
};

}  // namespace framework::log

#endif  // FRAMEWORK_LOG_LOG_CAPTURE_H_
