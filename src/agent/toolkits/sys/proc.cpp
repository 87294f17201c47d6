#include "agent/toolkits/sys/proc.h"

#include <charconv>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "common/file.h"
#include "common/strings.h"

namespace agent::toolkits::sys {
namespace {

// /proc files are small; anything larger is cut here.
constexpr size_t kMaxProcFile = 1 << 20;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The white-space separated fields of `text`.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

absl::StatusOr<Loadavg> ParseLoadavg(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  double values[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view field = i < fields.size() ? fields[i] : std::string_view();
    auto r = std::from_chars(field.data(), field.data() + field.size(), values[i]);
    if (field.empty() || r.ec != std::errc() || r.ptr != field.data() + field.size()) {
      return absl::InvalidArgumentError(
          absl::StrCat("strconv.ParseFloat: parsing \"", common::AV(field), "\": invalid syntax"));
    }
  }
  return Loadavg{values[0], values[1], values[2]};
}

absl::StatusOr<Loadavg> LoadAvg(const std::string& proc_root) {
  absl::StatusOr<std::string> text = common::file::ToString(proc_root + "/loadavg", kMaxProcFile);
  if (!text.ok()) return text.status();
  return ParseLoadavg(*text);
}

Mem ParseMemInfo(std::string_view text) {
  Mem mem;
  const std::pair<std::string_view, uint64_t*> kWant[] = {
      {"Buffers:", &mem.Buffers},           {"Cached:", &mem.Cached},
      {"MemTotal:", &mem.MemTotal},         {"MemFree:", &mem.MemFree},
      {"MemAvailable:", &mem.MemAvailable}, {"SwapTotal:", &mem.SwapTotal},
      {"SwapFree:", &mem.SwapFree}};
  common::file::ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() != 3) return;
    for (const auto& [key, field] : kWant) {
      if (fields[0] != key) continue;
      uint64_t v = 0;
      auto r = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), v);
      if (r.ec == std::errc() && r.ptr == fields[1].data() + fields[1].size()) *field = v;
      return;
    }
  });
  mem.SwapUsed = mem.SwapTotal - mem.SwapFree;
  return mem;
}

absl::StatusOr<Mem> MemInfo(const std::string& proc_root) {
  absl::StatusOr<std::string> text = common::file::ToString(proc_root + "/meminfo", kMaxProcFile);
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

}  // namespace agent::toolkits::sys
