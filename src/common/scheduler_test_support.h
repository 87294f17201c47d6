// SPDX-License-Identifier: Apache-2.0
// Test helpers of the scheduler's tests: moving a manual clock on, with or without the runs that
// fall due being run by the caller.
#ifndef COMMON_SCHEDULER_TEST_SUPPORT_H_
#define COMMON_SCHEDULER_TEST_SUPPORT_H_

#include <chrono>
#include <thread>

#include "absl/time/time.h"
#include "common/clock.h"
#include "common/scheduler.h"

namespace common::testing {

// Moves the clock in steps, letting every run that falls due happen before the next step.
inline void Step(ManualClock& clock, Scheduler& s, absl::Duration by, absl::Duration step) {
  for (absl::Duration d = absl::ZeroDuration(); d < by; d += step) {
    clock.Advance(step);
    s.RunDue();
  }
}

// The same while a run is under way that RunDue would wait for: the timer starts what is due.
inline void StepWhileBusy(ManualClock& clock, absl::Duration by, absl::Duration step) {
  for (absl::Duration d = absl::ZeroDuration(); d < by; d += step) {
    clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace common::testing

#endif  // COMMON_SCHEDULER_TEST_SUPPORT_H_
