// SPDX-License-Identifier: Apache-2.0
// The metric record as the collectors use it (it lives below them, in agent/record).
#ifndef AGENT_FUNCS_RECORD_H_
#define AGENT_FUNCS_RECORD_H_

#include "agent/record/metric_value.h"

namespace agent::funcs {

using record::AppendJson;
using record::DecodeMetricValue;
using record::MetricValue;
using record::NewMetricValue;
using record::ParseJsonNumbersWidened;
using record::ParseMetricValue;
using record::RoundOneDecimal;
using record::ToJson;

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_RECORD_H_
