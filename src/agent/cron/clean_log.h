// SPDX-License-Identifier: Apache-2.0
// Removal of old log files by age and by count.
#ifndef AGENT_CRON_CLEAN_LOG_H_
#define AGENT_CRON_CLEAN_LOG_H_

#include <cstdint>
#include <string_view>

#include "common/clock.h"
#include "common/scheduler.h"

namespace agent::cron {

// Whether `name` is a log file name as the logger makes it: `prefix`, an eight-digit date, a
// decimal index without leading zeros, `suffix`; the date (yyyymmdd) and index when it is.
bool ParseLogName(std::string_view name, std::string_view prefix, std::string_view suffix,
                  int64_t* date, int64_t* index);

// One cleanup pass over "log" "logdir" with the current configuration record. Does nothing when
// "logprefix" is empty; raises "logretention" below 3600 to 3600 in the record. Only files named
// as the logger names them are looked at: those past the retention age are deleted, and of the
// rest the newest (by date, then index) and "logtotalsize" / "logsize" files beside it are kept.
void cleanLog(common::Clock& clock);

// Adds the cleanup to `scheduler` on `lane`: a pass at the start, then one 600 seconds after
// each.
void AddCleanLogTask(common::Scheduler& scheduler, int lane);

}  // namespace agent::cron

#endif  // AGENT_CRON_CLEAN_LOG_H_
