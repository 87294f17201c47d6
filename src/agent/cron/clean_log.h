// SPDX-License-Identifier: Apache-2.0
// Removal of old log files by age and by count.
#ifndef AGENT_CRON_CLEAN_LOG_H_
#define AGENT_CRON_CLEAN_LOG_H_

#include "common/clock.h"
#include "common/scheduler.h"

namespace agent::cron {

// One cleanup pass over "log" "logdir" with the current configuration record. Does nothing when
// "logprefix" is empty; raises "logretention" below 3600 to 3600 in the record.
void cleanLog(common::Clock& clock);

// Adds the cleanup to `scheduler` on `lane`: a pass at the start, then one 600 seconds after
// each.
void AddCleanLogTask(common::Scheduler& scheduler, int lane);

}  // namespace agent::cron

#endif  // AGENT_CRON_CLEAN_LOG_H_
