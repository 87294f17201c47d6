// SPDX-License-Identifier: Apache-2.0
// Turning log operands into text: texts as they are, integers in decimal, doubles in their
// shortest form, booleans as true/false, a status as its message ("<nil>" when OK).
#ifndef FRAMEWORK_LOG_TEXT_H_
#define FRAMEWORK_LOG_TEXT_H_

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"

namespace framework::log {

inline void AppendText(std::string* out, std::string_view s) { out->append(s); }
inline void AppendText(std::string* out, absl::string_view s) { out->append(s.data(), s.size()); }
inline void AppendText(std::string* out, const char* s) { out->append(s); }
inline void AppendText(std::string* out, const std::string& s) { out->append(s); }
inline void AppendText(std::string* out, bool b) { out->append(b ? "true" : "false"); }
inline void AppendText(std::string* out, char c) { out->push_back(c); }
inline void AppendText(std::string* out, const absl::Status& s) {
  if (s.ok()) {
    out->append("<nil>");
  } else {
    out->append(s.message().data(), s.message().size());
  }
}
void AppendText(std::string* out, double d);
inline void AppendText(std::string* out, float f) { AppendText(out, static_cast<double>(f)); }
template <typename T>
requires std::is_integral_v<T>
void AppendText(std::string* out, T v) { absl::StrAppend(out, v); }

// Outside text in one log line is capped: the values inserted into a line carry at most this
// many bytes in all; the rest is told by its length.
inline constexpr size_t kMaxInsertedBytes = 4096;

// Appends `s` as a value inserted into a log line: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 escaped ("\n", "\r", "\t", "\x1b"), so that no value can forge a line or a
// terminal sequence, and at most `*budget` bytes of it, cut between characters, the rest told as
// "...(N bytes)". With `keep_line_end`, one line feed that ends `s` stays as it is (the end of
// the line its caller wrote).
void AppendInserted(std::string* out, std::string_view s, size_t* budget, bool keep_line_end);

namespace internal {

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> ||
                                std::is_convertible_v<const T&, absl::string_view>;

template <typename T>
std::string_view AsView(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return v;
  } else {
    const absl::string_view a = v;
    return std::string_view(a.data(), a.size());
  }
}

template <typename T>
void AppendValue(std::string* out, const T& v, size_t* budget, bool last) {
  if constexpr (kIsText<T>) {
    AppendInserted(out, AsView(v), budget, last);
  } else if constexpr (std::is_same_v<T, absl::Status>) {
    AppendInserted(out, v.ok() ? std::string_view("<nil>") : AsView(v.message()), budget, last);
  } else if constexpr (std::is_same_v<T, char>) {
    AppendInserted(out, std::string_view(&v, 1), budget, last);
  } else {
    AppendText(out, v);
  }
}

// A value for a formatted line: text inserted as AppendInserted writes it, anything else as is.
template <typename T>
decltype(auto) Inserted(const T& v, size_t* budget) {
  if constexpr (kIsText<T>) {
    std::string s;
    AppendInserted(&s, AsView(v), budget, false);
    return s;
  } else {
    return (v);
  }
}

template <typename... Args>
std::string Join(bool line, const Args&... args) {
  std::string out;
  size_t budget = kMaxInsertedBytes;
  size_t i = 0;
  ((i > 0 ? out.push_back(' ') : void(), ++i,
    AppendValue(&out, args, &budget, i == sizeof...(Args))),
   ...);
  if (line) out.push_back('\n');
  return out;
}

}  // namespace internal

// Values joined by single spaces with a newline at the end (plain log operations).
template <typename... Args>
std::string JoinLine(const Args&... args) {
  return internal::Join(true, args...);
}

// Values joined by single spaces, no newline (standard-error messages).
template <typename... Args>
std::string JoinWords(const Args&... args) {
  return internal::Join(false, args...);
}

// printf-style formatting (checked at compile time) with every text value inserted as
// AppendInserted writes it; the format's own text, line feeds included, stays as it is.
template <typename... Args>
std::string FormatLine(const absl::FormatSpec<Args...>& format, const Args&... args) {
  size_t budget = kMaxInsertedBytes;
  // Braces evaluate left to right: the first values get the budget first.
  std::tuple<decltype(internal::Inserted(args, &budget))...> values{
      internal::Inserted(args, &budget)...};
  return std::apply(
      [&format](const auto&... v) {
        std::string out;
        // The format was checked against the arguments at compile time.
        (void)absl::FormatUntyped(&out, format, {absl::FormatArg(v)...});
        return out;
      },
      values);
}

}  // namespace framework::log

#endif  // FRAMEWORK_LOG_TEXT_H_
