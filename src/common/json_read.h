// SPDX-License-Identifier: Apache-2.0
// Strictly typed reading of simdjson DOM values into plain fields, the way our JSON inputs are
// defined: keys match without regard to letter case, unknown keys are ignored, null leaves a field
// unchanged, and a value of the wrong JSON type (a fraction for an integer, a number for a text)
// is an error naming the field.
#ifndef COMMON_JSON_READ_H_
#define COMMON_JSON_READ_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "simdjson.h"

namespace common::json {

// Index of the field name matching `key` without regard to ASCII letter case, or -1.
int FindField(std::string_view key, std::span<const std::string_view> names);

// Each reader leaves `*out` unchanged on null and fails with a message naming `field` when the
// value has another JSON type.
absl::Status ReadInt64(simdjson::dom::element e, std::string_view field, int64_t* out);
absl::Status ReadInt32(simdjson::dom::element e, std::string_view field, int32_t* out);
absl::Status ReadDouble(simdjson::dom::element e, std::string_view field, double* out);
absl::Status ReadBool(simdjson::dom::element e, std::string_view field, bool* out);
absl::Status ReadString(simdjson::dom::element e, std::string_view field, std::string* out);
// A JSON array of texts; null leaves the list unchanged (and `*present` false when given).
absl::Status ReadStringList(simdjson::dom::element e, std::string_view field,
                            std::vector<std::string>* out, bool* present = nullptr);

// The JSON kind of a value for error messages ("number", "string", "bool", ...), never the
// value itself.
std::string Describe(simdjson::dom::element e);

absl::Status TypeError(simdjson::dom::element e, std::string_view field, std::string_view want);

// Where a text stops being JSON (RFC 8259): the line and column (from 1, columns in bytes) of the
// first byte that cannot continue it, or of its end when it ends too soon. Nothing when the text
// is well formed as far as this reading goes (it checks structure, not UTF-8 or the parser's
// limits). Nesting deeper than `max_depth` is reported where it goes too deep.
struct TextPosition {
  int line = 0;
  int column = 0;
};
std::optional<TextPosition> SyntaxErrorAt(std::string_view text, int max_depth = 1024);

// Of `names`, the one nearest to `key` by edit distance (without regard to ASCII letter case),
// when it is near enough to be a slip of the keyboard: at most 1 edit for keys of up to 4
// letters, 2 for longer ones. Empty when none is.
std::string_view ClosestName(std::string_view key, std::span<const std::string_view> names);

}  // namespace common::json

#endif  // COMMON_JSON_READ_H_
