// SPDX-License-Identifier: Apache-2.0
#include "tools/upstream-sim/live_view.h"

#include <array>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace upstream_sim {
namespace {

// Whole-host figures (metric and the tags of the whole-host record), shown with the prefix
// "sys.host." left out.
struct Headline {
  // Full metric name, compared exactly in Records and also used as the key into headline_.
  const char* metric;
  // Compared with the whole tag string, so "" matches only an untagged record, and "cpu=cpu" does
  // not match "cpu=cpu0".
  const char* tags;
};
// The order here is the display order in Take. Keep the size equal to the number of entries: a
// spare one would hold null pointers, which Records compares with strings.
constexpr std::array<Headline, 5> kHeadline = {{{"sys.host.cpu.usage", "cpu=cpu"},
                                                {"sys.host.memory.used.percent", ""},
                                                {"sys.host.loadavg1min", ""},
                                                {"sys.host.process.count.status.r", ""},
                                                {"sys.host.agent.memory.used", ""}}};

// The first three parts of a metric name ("sys.host.cpu" of "sys.host.cpu.usage").
std::string FamilyOf(const std::string& metric) {
  // At most three splits give at most four pieces, the last holding the whole rest:
  // "sys.host.memory.used.percent" ends in "used.percent", which is then dropped. Names with three
  // parts or fewer stay whole.
  std::vector<absl::string_view> parts = absl::StrSplit(metric, absl::MaxSplits('.', 3));
  if (parts.size() > 3) parts.resize(3);
  return absl::StrJoin(parts, ".");
}

std::string Short(const std::string& metric) {
  constexpr absl::string_view kHost = "sys.host.";
  return absl::StartsWith(metric, kHost) ? metric.substr(kHost.size()) : metric;
}

}  // namespace

// Counts a call under the text after the last slash, so "/pkg.Service/Send" counts as "Send", and
// equal method names of different services share one entry.
void LiveView::Request(const std::string& method, bool ok) {
  const size_t slash = method.rfind('/');
  const std::string name = slash == std::string::npos ? method : method.substr(slash + 1);
  std::lock_guard<std::mutex> lock(mu_);
  // A name seen for the first time starts at {0, 0}; first counts successes and second counts
  // failures.
  std::pair<int64_t, int64_t>& n = methods_[name];
  ++(ok ? n.first : n.second);
}

// The caller must already hold mu_, as both Records overloads do. Locking it again here would
// deadlock, since std::mutex is not recursive.
void LiveView::Family(const std::string& metric) {
  ++families_[FamilyOf(metric)];
  ++records_;
}

void LiveView::Records(const tessel3::TransferRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& m : request.metricvalues()) {
    Family(m.metric());
    for (const Headline& h : kHeadline) {
      // A later match overwrites the earlier one, so the value and endpoint shown belong to the
      // record processed last, whatever host sent it.
      if (m.metric() == h.metric && m.tags() == h.tags)
        headline_[h.metric] = {m.value(), m.endpoint()};
    }
  }
}

void LiveView::Records(const tessel3::TransferStringRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& m : request.metricvalues()) Family(m.metric());
}

// Formats and resets the counters under one lock, so a concurrent request lands either in this
// report or in the next, never in both.
std::string LiveView::Take(absl::Duration period, absl::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = absl::StrCat("[live ", absl::FormatTime("%H:%M:%S", now, absl::LocalTimeZone()),
                                 "] last ", absl::FormatDuration(period), ": ");
  if (methods_.empty()) {
    absl::StrAppend(&out, "no requests\n");
  } else {
    std::vector<std::string> calls;
    for (const auto& [name, n] : methods_) {
      std::string c = absl::StrCat(name, " ", n.first);
      // Failures appear only when there are some: 12 successes and 1 failure give "Send 12 (+1
      // failed)".
      if (n.second > 0) absl::StrAppend(&c, " (+", n.second, " failed)");
      calls.push_back(std::move(c));
    }
    absl::StrAppend(&out, absl::StrJoin(calls, ", "), "; ", records_, " records\n");
  }
  if (!families_.empty()) {
    std::vector<std::string> fams;
    for (const auto& [name, n] : families_) fams.push_back(absl::StrCat(name, " ", n));
    absl::StrAppend(&out, "  families: ", absl::StrJoin(fams, ", "), "\n");
  }
  if (!headline_.empty()) {
    std::vector<std::string> heads;
    // Walks the table instead of the map to keep the display order fixed, skipping metrics that
    // have not arrived yet.
    for (const Headline& h : kHeadline) {
      auto it = headline_.find(h.metric);
      if (it != headline_.end()) {
        heads.push_back(
            absl::StrCat(Short(h.metric), " ", it->second.first, " (", it->second.second, ")"));
      }
    }
    absl::StrAppend(&out, "  latest: ", absl::StrJoin(heads, " | "), "\n");
  }
  // headline_ is deliberately absent from this reset: its figures carry over, so a "latest" value
  // can be older than the reported period.
  methods_.clear();
  families_.clear();
  records_ = 0;
  return out;
}

}  // namespace upstream_sim
