// SPDX-License-Identifier: Apache-2.0
// Removal of old log files by age and by count.
#ifndef AGENT_CRON_CLEAN_LOG_H_
#define AGENT_CRON_CLEAN_LOG_H_

#include "common/clock.h"

namespace agent::cron {

// One cleanup pass over "log" "logdir" with the current configuration record. Does nothing when
// "logprefix" is empty; raises "logretention" below 3600 to 3600 in the record.
void cleanLog(common::Clock& clock);

// One pass now and one every 600 seconds, for the life of the process. Runs on its own thread.
void CleanLog(common::Clock& clock = common::SystemClock());

}  // namespace agent::cron

#endif  // AGENT_CRON_CLEAN_LOG_H_
