// SPDX-License-Identifier: Apache-2.0
// The fixture of the logger's tests: a logger opened under a temporary directory on a manual
// clock set to a local time of day, and the names of the files it writes.
#ifndef FRAMEWORK_LOG_LOG_TEST_SUPPORT_H_
#define FRAMEWORK_LOG_LOG_TEST_SUPPORT_H_

#include <time.h>

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "framework/log/log.h"
#include "gtest/gtest.h"

namespace framework::log {

// Local noon of 14 December 2026, whatever the machine's zone.
inline absl::Time LocalTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return absl::FromTimeT(mktime(&tm));
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { Shutdown(); }

  void Open(const std::string& level, int64_t size_mb = 1) {
    Options options{dir_.Join("log"), "agent", ".log", size_mb, level, &clock_};
    ASSERT_TRUE(OpenLogger(options).ok());
  }
  std::string File(const std::string& date, int index) {
    return dir_.Join(absl::StrCat("log/agent", date, index, ".log"));
  }

  common::testing::TempDir dir_;
  common::ManualClock clock_{LocalTime(2026, 12, 14, 9, 5, 3) + absl::Microseconds(58211)};
};

}  // namespace framework::log

#endif  // FRAMEWORK_LOG_LOG_TEST_SUPPORT_H_
