// SPDX-License-Identifier: Apache-2.0
#include "common/json_read.h"

#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "common/strings.h"

namespace common::json {

using common::AV;

using simdjson::dom::element;
using simdjson::dom::element_type;

int FindField(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names[i];
    if (name.size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < key.size() && same; ++j) {
      same = absl::ascii_tolower(static_cast<unsigned char>(name[j])) ==
             absl::ascii_tolower(static_cast<unsigned char>(key[j]));
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}

std::string Describe(element e) {
  // The kind only: a value may be a secret (a token written as a number).
  switch (e.type()) {
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

absl::Status TypeError(element e, std::string_view field, std::string_view want) {
  return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", Describe(e),
                                                 " into field \"", AV(field), "\" of type ",
                                                 AV(want)));
}

absl::Status ReadInt64(element e, std::string_view field, int64_t* out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return absl::OkStatus();
    case element_type::INT64:
      *out = int64_t(e);
      return absl::OkStatus();
    default:
      return TypeError(e, field, "int64");
  }
}

absl::Status ReadInt32(element e, std::string_view field, int32_t* out) {
  if (e.type() == element_type::NULL_VALUE) return absl::OkStatus();
  if (e.type() == element_type::INT64) {
    int64_t v = int64_t(e);
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      *out = static_cast<int32_t>(v);
      return absl::OkStatus();
    }
  }
  return TypeError(e, field, "int32");
}

absl::Status ReadDouble(element e, std::string_view field, double* out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return absl::OkStatus();
    case element_type::INT64:
      *out = static_cast<double>(int64_t(e));
      return absl::OkStatus();
    case element_type::UINT64:
      *out = static_cast<double>(uint64_t(e));
      return absl::OkStatus();
    case element_type::DOUBLE:
      *out = double(e);
      return absl::OkStatus();
    default:
      return TypeError(e, field, "float64");
  }
}

absl::Status ReadBool(element e, std::string_view field, bool* out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return absl::OkStatus();
    case element_type::BOOL:
      *out = bool(e);
      return absl::OkStatus();
    default:
      return TypeError(e, field, "bool");
  }
}

absl::Status ReadString(element e, std::string_view field, std::string* out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return absl::OkStatus();
    case element_type::STRING:
      out->assign(std::string_view(e));
      return absl::OkStatus();
    default:
      return TypeError(e, field, "string");
  }
}

absl::Status ReadStringList(element e, std::string_view field, std::vector<std::string>* out,
                            bool* present) {
  if (e.type() == element_type::NULL_VALUE) return absl::OkStatus();
  if (e.type() != element_type::ARRAY) return TypeError(e, field, "[]string");
  std::vector<std::string> list;
  for (element item : simdjson::dom::array(e)) {
    if (item.type() == element_type::NULL_VALUE) {
      list.emplace_back();
      continue;
    }
    if (item.type() != element_type::STRING) return TypeError(item, field, "string");
    list.emplace_back(std::string_view(item));
  }
  *out = std::move(list);
  if (present != nullptr) *present = true;
  return absl::OkStatus();
}

}  // namespace common::json
