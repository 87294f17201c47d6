// Debian's abseil is built with its own string_view type, distinct from std::string_view; these
// convert at the boundary without copying.
#ifndef COMMON_STRINGS_H_
#define COMMON_STRINGS_H_

#include <string_view>

#include "absl/strings/string_view.h"

namespace common {

inline absl::string_view AV(std::string_view s) { return absl::string_view(s.data(), s.size()); }
inline std::string_view SV(absl::string_view s) { return std::string_view(s.data(), s.size()); }

}  // namespace common

#endif  // COMMON_STRINGS_H_
