// SPDX-License-Identifier: Apache-2.0
#include "agent/funcs/files.h"

#include <charconv>

#include "absl/strings/str_cat.h"
#include "agent/define/define.h"
#include "common/file.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "framework/log/log.h"

namespace agent::funcs {
namespace {

namespace log = framework::log;

std::vector<std::string> Owned(const std::vector<std::string_view>& fields) {
  return std::vector<std::string>(fields.begin(), fields.end());
}

}  // namespace

bool IsLimitUnable(const absl::Status& st) {
  return st.code() == absl::StatusCode::kNotFound && st.message() == kLimitUnable;
}

absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  if (mode != 0 && mode != 1) return absl::InvalidArgumentError("bad mode");
  absl::StatusOr<std::string> text = common::file::ToString(path, 1 << 20);
  if (!text.ok()) return text.status();
  common::file::LineReader reader{std::string_view(*text)};
  std::string line;
  for (;;) {
    absl::StatusOr<bool> more = reader.ReadLine(&line);
    if (!more.ok()) return more.status();
    if (!*more) break;
    // Most lines are comments: split into views and copy only the line that is returned.
    std::vector<std::string_view> fields = common::Fields(line);
    if (mode == 0) return Owned(fields);
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") {
      return Owned(fields);
    }
  }
  if (mode == 0) return absl::InvalidArgumentError("bad mode");
  return absl::NotFoundError(kLimitUnable);
}

std::optional<std::vector<MetricValue>> OpenFileNum(const std::string& proc_root,
                                                    const std::string& etc_root) {
  auto first_number = [](const absl::StatusOr<std::vector<std::string>>& fields,
                         const char* read_error, const char* parse_error) -> std::optional<double> {
    if (!fields.ok()) {
      log::ERRORF("%s%s", read_error, fields.status().message());
      return std::nullopt;
    }
    absl::StatusOr<double> v = common::ParseFloat(fields->empty() ? "" : (*fields)[0]);
    if (!v.ok()) {
      log::ERRORF("%s%s", parse_error, v.status().message());
      return std::nullopt;
    }
    return *v;
  };
  std::optional<double> used =
      first_number(getSysOpenFileStat(proc_root + "/sys/fs/file-nr", 0),
                   "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: ",
                   "[funcs][OpenFileNum] open file used ParseFloat error: ");
  if (!used) return std::nullopt;
  std::optional<double> global =
      first_number(getSysOpenFileStat(proc_root + "/sys/fs/file-max", 0),
                   "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: ",
                   "[funcs][OpenFileNum] open file max global ParseFloat error: ");
  if (!global) return std::nullopt;
  double local = *global;
  absl::StatusOr<std::vector<std::string>> limit =
      getSysOpenFileStat(etc_root + "/security/limits.conf", 1);
  if (!limit.ok() && !IsLimitUnable(limit.status())) {
    log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                limit.status().message());
    return std::nullopt;
  }
  if (limit.ok()) {
    absl::StatusOr<double> v = common::ParseFloat((*limit)[3]);
    if (!v.ok()) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s",
                  v.status().message());
      return std::nullopt;
    }
    local = *v;
  }
  const double max = std::min(*global, local);
  return std::vector<MetricValue>{
      NewMetricValue(define::OpenFileUsed.Name, *used, "gauge"),
      NewMetricValue(define::OpenFileUsedPercent.Name, *used / max, "gauge"),
      NewMetricValue(define::OpenFileMax.Name, max, "gauge")};
}

}  // namespace agent::funcs
