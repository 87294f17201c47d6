// Turning log operands into text: texts as they are, integers in decimal, doubles in their
// shortest form, booleans as true/false, a status as its message ("<nil>" when OK).
#ifndef FRAMEWORK_LOG_TEXT_H_
#define FRAMEWORK_LOG_TEXT_H_

#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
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

// Values joined by single spaces with a newline at the end (plain log operations).
template <typename... Args>
std::string JoinLine(const Args&... args) {
  std::string out;
  bool first = true;
  ((first ? (void)(first = false) : out.push_back(' '), AppendText(&out, args)), ...);
  out.push_back('\n');
  return out;
}

// Values joined by single spaces, no newline (standard-error messages).
template <typename... Args>
std::string JoinWords(const Args&... args) {
  std::string out;
  bool first = true;
  ((first ? (void)(first = false) : out.push_back(' '), AppendText(&out, args)), ...);
  return out;
}

}  // namespace framework::log

#endif  // FRAMEWORK_LOG_TEXT_H_
