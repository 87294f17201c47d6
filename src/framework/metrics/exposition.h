// SPDX-License-Identifier: Apache-2.0
// The Prometheus text exposition of the gauges of a registry, plus the usual process metrics.
#ifndef FRAMEWORK_METRICS_EXPOSITION_H_
#define FRAMEWORK_METRICS_EXPOSITION_H_

#include <string>

#include "framework/metrics/gauge.h"

namespace framework::metrics {

// A float as the Prometheus client libraries write it: shortest form, exponent notation from
// 1e+06 up and below 1e-04, "NaN", "+Inf", "-Inf".
std::string FormatValue(double v);

// Families sorted by name: "# HELP", "# TYPE", then one line per label set. A gauge without
// labels is always shown (0 until set); a labelled gauge shows only the label sets that were set.
// `proc_self` is the /proc directory of the process whose process_* metrics are reported.
std::string PrometheusText(const Registry& registry, const std::string& proc_self = "/proc/self",
                           const std::string& proc_root = "/proc");

}  // namespace framework::metrics

#endif  // FRAMEWORK_METRICS_EXPOSITION_H_
