// SPDX-License-Identifier: Apache-2.0
// Debian's abseil is built with its own string_view type, distinct from std::string_view; these
// convert at the boundary without copying.
#ifndef COMMON_STRINGS_H_
#define COMMON_STRINGS_H_

#include <string_view>
#include <vector>

#include "absl/strings/string_view.h"

namespace common {

inline absl::string_view AV(std::string_view s) { return absl::string_view(s.data(), s.size()); }
inline std::string_view SV(absl::string_view s) { return std::string_view(s.data(), s.size()); }

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The fields of `text` separated by runs of white space (views into `text`), in `*out` in place
// of what it held: a vector kept from line to line splits them without allocating.
inline void FieldsInto(std::string_view text, std::vector<std::string_view>* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) out->push_back(text.substr(start, i - start));
  }
}

// The first of those fields, empty when there is none: a line can be told apart by it unsplit.
inline std::string_view FirstField(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  size_t end = i;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  return text.substr(i, end - i);
}

// The fields of `text` separated by runs of white space (views into `text`).
inline std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  FieldsInto(text, &out);
  return out;
}

}  // namespace common

#endif  // COMMON_STRINGS_H_
