// SPDX-License-Identifier: Apache-2.0
// The kernel's tables the control-group switch reads: the mount table (/proc/self/mounts) and
// the process's own groups (/proc/self/cgroup), strictly.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/cgroup/cgroup.h"
#include "common/file.h"
#include "common/strings.h"

namespace agent::cgroup {
namespace {

// The longest path the kernel takes (PATH_MAX, its terminating zero included).
constexpr size_t kMaxPathBytes = 4095;

// Why `path` is not an absolute path made of plain names: "" when it is one ("/" is one).
std::string PathFault(std::string_view path) {
  if (path.empty() || path[0] != '/') return "is not absolute";
  if (path.size() > kMaxPathBytes) {
    return absl::StrCat("is longer than ", kMaxPathBytes, " bytes");
  }
  if (path == "/") return "";
  for (absl::string_view name : absl::StrSplit(common::AV(path.substr(1)), '/')) {
    if (name.empty()) return "has an empty component";
    if (name == ".") return "has a '.' component";
    if (name == "..") return "has a '..' component";
  }
  return "";
}

// A field of the mount table with its octal escapes ("\040", "\011", "\012", "\134") decoded;
// nothing for a backslash not followed by three octal digits or for an escaped zero byte.
std::optional<std::string> Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    if (field.size() - i < 4) return std::nullopt;
    int value = 0;
    for (size_t k = i + 1; k <= i + 3; ++k) {
      if (field[k] < '0' || field[k] > '7') return std::nullopt;
      value = value * 8 + (field[k] - '0');
    }
    if (value == 0 || value > 0377) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

absl::StatusOr<std::string> FindUnifiedMount(std::string_view mounts_text) {
  std::string found;
  size_t number = 0;
  absl::Status fault;
  common::file::ForEachLine(mounts_text, [&](std::string_view line) {
    ++number;
    if (!fault.ok()) return;
    auto bad = [&](std::string_view why) {
      fault = absl::InvalidArgumentError(absl::StrCat("line ", number, ": ", common::AV(why)));
    };
    std::vector<absl::string_view> fields = absl::StrSplit(common::AV(line), ' ');
    if (fields.size() != 6) return bad(absl::StrCat(fields.size(), " fields, not 6"));
    if (std::any_of(fields.begin(), fields.end(), [](absl::string_view f) { return f.empty(); })) {
      return bad("an empty field");
    }
    if (!AllDigits(common::SV(fields[4])) || !AllDigits(common::SV(fields[5]))) {
      return bad("not a mount line");
    }
    std::optional<std::string> mount = Unescape(common::SV(fields[1]));
    if (!mount) return bad("a bad escape in the mount point");
    if (std::string why = PathFault(*mount); !why.empty()) {
      return bad(absl::StrCat("mount point ", *mount, " ", why));
    }
    if (fields[2] == "cgroup2" && found.empty()) found = *mount;
  });
  if (!fault.ok()) return fault;
  return found;
}

absl::StatusOr<std::string> UnifiedGroupPath(std::string_view self_cgroup_text) {
  std::optional<std::string> found;
  size_t number = 0;
  absl::Status fault;
  common::file::ForEachLine(self_cgroup_text, [&](std::string_view line) {
    ++number;
    if (!fault.ok()) return;
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos || !AllDigits(line.substr(0, first)) ||
        line.substr(second + 1, 1) != "/") {
      fault = absl::InvalidArgumentError(absl::StrCat("line ", number, " is malformed"));
      return;
    }
    if (line.substr(0, second + 1) != "0::") return;  // a version-1 hierarchy
    if (found) {
      fault = absl::InvalidArgumentError(absl::StrCat("line ", number, ": a second 0:: line"));
      return;
    }
    std::string_view path = line.substr(second + 1);
    if (std::string why = PathFault(path); !why.empty()) {
      fault = absl::InvalidArgumentError(
          absl::StrCat("line ", number, ": group path ", common::AV(path), " ", why));
      return;
    }
    found = std::string(path);
  });
  if (!fault.ok()) return fault;
  if (!found) return absl::NotFoundError("no 0:: line");
  return *found;
}

}  // namespace agent::cgroup
