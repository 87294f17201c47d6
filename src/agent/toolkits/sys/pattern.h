// SPDX-License-Identifier: Apache-2.0
// Black and white lists of regular expressions (RE2 syntax, searched anywhere in the text).
#ifndef AGENT_TOOLKITS_SYS_PATTERN_H_
#define AGENT_TOOLKITS_SYS_PATTERN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"

namespace agent::toolkits::sys {

// Patterns are tried in order and the first match decides. With `flag` true (white list) the
// answer is yes on a match and no when nothing matches (an empty list admits nothing); with `flag`
// false (black list) it is no on a match and yes otherwise (an empty list excludes nothing).
//
// This form uses the expressions the configuration compiled when it was loaded.
bool CheckRegexpList(std::string_view text, const config::CompiledList* patterns, bool flag);
// This form compiles `patterns` on the spot; a pattern that does not compile never matches (and is
// logged once per text of pattern).
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool flag);

// The compiled white or black list of an optional configuration list (nullptr when absent).
const config::CompiledList* WhitePatterns(const std::optional<config::BlackWhiteList>& list);
const config::CompiledList* BlackPatterns(const std::optional<config::BlackWhiteList>& list);

}  // namespace agent::toolkits::sys

#endif  // AGENT_TOOLKITS_SYS_PATTERN_H_
