// SPDX-License-Identifier: Apache-2.0
// The record's JSON form (/api/config) and its key paths, both from the field table.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/config/fields.h"
#include "common/json.h"
#include "common/strings.h"

namespace agent::config {
namespace {

using common::AV;
using detail::Fields;
using detail::Secret;

// Writes the fields of a record that are not secret.
struct FieldWriter {
  common::json::Writer& w;
  template <typename T>
  void operator()(std::string_view, const T&, Secret) {}
  template <typename T>
  void operator()(std::string_view key, const T& member) {
    w.Key(key);
    Write(member);
  }
  void Write(const std::string& v) { w.String(v); }
  void Write(bool v) { w.Bool(v); }
  void Write(int64_t v) { w.Int(v); }
  void Write(int32_t v) { w.Int(v); }
  void Write(double v) { w.Double(v); }
  void Write(const std::optional<std::vector<std::string>>& list) {
    if (!list) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const std::string& s : *list) w.String(s);
    w.EndArray();
  }
  template <typename T>
  void Write(const std::optional<T>& section) {
    if (!section) {
      w.Null();
      return;
    }
    w.BeginObject();
    Fields(*this, *section);
    w.EndObject();
  }
};

// Flattens a record into its leaves: the dotted key path and the JSON text of the value, in table
// order. An absent section reads as its all-zero record, as the accessors read it; a secret leaf
// is given by its path alone.
struct Flattener {
  std::string prefix;
  std::vector<std::pair<std::string, std::string>>* out;

  std::string Path(std::string_view key) const {
    return prefix.empty() ? std::string(key) : absl::StrCat(prefix, ".", AV(key));
  }
  template <typename T>
  void operator()(std::string_view key, const T&, Secret) {
    out->emplace_back(Path(key), "");
  }
  template <typename T>
  void operator()(std::string_view key, const T& member) {
    common::json::Writer w;
    FieldWriter{w}.Write(member);
    out->emplace_back(Path(key), w.Take());
  }
  template <typename T>
  requires(!std::is_same_v<T, std::vector<std::string>>) void operator()(
      std::string_view key, const std::optional<T>& section) {
    Flattener inner{Path(key), out};
    Fields(inner, section ? *section : T{});
  }
};

std::vector<std::pair<std::string, std::string>> Flatten(const GlobalConfig& c) {
  std::vector<std::pair<std::string, std::string>> leaves;
  Flattener f{"", &leaves};
  Fields(f, c);
  return leaves;
}

// The keys the running agent reads only at start: the collection and heartbeat schedules, the
// HTTP listener, the send queue and timer, the directories the resenders look at.
constexpr std::string_view kStartOnlyKeys[] = {"heartbeat.alive_interval",
                                               "interval.cpu",
                                               "interval.net",
                                               "interval.mem",
                                               "interval.load",
                                               "interval.diskio",
                                               "interval.agent",
                                               "http.enabled",
                                               "http.listen_port",
                                               "package.frequency",
                                               "package.queuelen",
                                               "resend.datadir",
                                               "resend.datadirgray"};

}  // namespace

std::vector<std::string> KeyPaths() {
  std::vector<std::string> paths;
  for (auto& [path, value] : Flatten(GlobalConfig{})) paths.push_back(std::move(path));
  return paths;
}

std::vector<std::string> StartOnlyKeys() {
  return std::vector<std::string>(std::begin(kStartOnlyKeys), std::end(kStartOnlyKeys));
}

std::vector<std::string> StartOnlyChanges(const GlobalConfig& before, const GlobalConfig& after) {
  const auto old_leaves = Flatten(before);
  const auto new_leaves = Flatten(after);
  std::vector<std::string> changed;
  // Both walks visit the same leaves in the same order.
  for (size_t i = 0; i < new_leaves.size(); ++i) {
    const auto& [path, value] = new_leaves[i];
    if (value == old_leaves[i].second) continue;
    if (std::find(std::begin(kStartOnlyKeys), std::end(kStartOnlyKeys), path) !=
        std::end(kStartOnlyKeys)) {
      changed.push_back(path);
    }
  }
  return changed;
}

std::string ToJson(const GlobalConfig& c) {
  common::json::Writer w;
  w.BeginObject();
  FieldWriter writer{w};
  Fields(writer, c);
  w.EndObject();
  return w.Take();
}

}  // namespace agent::config
