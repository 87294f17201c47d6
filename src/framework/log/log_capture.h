// Test helper: routes the process-wide logger into a temporary directory and reads back what was
// written.
#ifndef FRAMEWORK_LOG_LOG_CAPTURE_H_
#define FRAMEWORK_LOG_LOG_CAPTURE_H_

#include <string>

#include "common/testing/temp_dir.h"
#include "framework/log/log.h"

namespace framework::log {

class LogCapture {
 public:
  LogCapture() { Open(); }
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
  bool ok() const { return ok_; }

 private:
  void Open() { ok_ = OpenLogger(Options{dir_.path(), "t", ".log", 50, "DEBUG", nullptr}).ok(); }

  common::testing::TempDir dir_;
  bool ok_ = false;
};

}  // namespace framework::log

#endif  // FRAMEWORK_LOG_LOG_CAPTURE_H_
