// SPDX-License-Identifier: Apache-2.0
#include "common/json_read.h"

#include <algorithm>
#include <limits>
#include <vector>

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

namespace {

// A recursive reader of JSON structure that stops at the first byte it cannot take.
class SyntaxScanner {
 public:
  SyntaxScanner(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  // The offset of the first fault, or npos.
  size_t Scan() {
    Space();
    if (!Value(0)) return at_;
    Space();
    return at_ == s_.size() ? std::string_view::npos : at_;
  }

 private:
  bool Eat(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }
  bool Digits() {
    const size_t from = at_;
    while (at_ < s_.size() && absl::ascii_isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
    return at_ > from;
  }
  bool Word(std::string_view w) {
    for (char c : w) {
      if (!Eat(c)) return false;
    }
    return true;
  }
  bool Number() {
    Eat('-');
    if (!Eat('0') && !Digits()) return false;
    if (Eat('.') && !Digits()) return false;
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      ++at_;
      if (c != '\\') continue;
      if (at_ >= s_.size()) return false;
      const char e = s_[at_];
      if (e == 'u') {
        ++at_;
        for (int i = 0; i < 4; ++i) {
          if (at_ >= s_.size() || !absl::ascii_isxdigit(static_cast<unsigned char>(s_[at_]))) {
            return false;
          }
          ++at_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++at_;
      } else {
        return false;
      }
    }
    return false;
  }
  bool Value(int depth) {
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{':
      case '[':
        return Container(depth + 1);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }
  bool Container(int depth) {
    if (depth > max_depth_) return false;
    const bool object = s_[at_] == '{';
    const char close = object ? '}' : ']';
    ++at_;
    Space();
    if (Eat(close)) return true;
    for (;;) {
      if (object) {
        if (!String()) return false;
        Space();
        if (!Eat(':')) return false;
        Space();
      }
      if (!Value(depth)) return false;
      Space();
      if (Eat(close)) return true;
      if (!Eat(',')) return false;
      Space();
    }
  }

  std::string_view s_;
  int max_depth_;
  size_t at_ = 0;
};

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = absl::ascii_tolower(static_cast<unsigned char>(a[i - 1])) ==
                        absl::ascii_tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<TextPosition> SyntaxErrorAt(std::string_view text, int max_depth) {
  const size_t at = SyntaxScanner(text, max_depth).Scan();
  if (at == std::string_view::npos) return std::nullopt;
  TextPosition pos{1, 1};
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

std::string_view ClosestName(std::string_view key, std::span<const std::string_view> names) {
  // Keys longer than any name of a table are no slip of one; the bound also keeps the work small.
  constexpr size_t kLongest = 64;
  if (key.size() > kLongest) return {};
  const size_t allowed = key.size() <= 4 ? 1 : 2;
  std::string_view best;
  size_t best_distance = allowed + 1;
  for (std::string_view name : names) {
    const size_t d = EditDistance(key, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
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
