// SPDX-License-Identifier: Apache-2.0
// The pieces of HTTP syntax the wire reader checks (RFC 9110 and 9112): character classes,
// tokens, quoted strings, chunk extensions, decimal lengths and Host values. Code on text only.
#ifndef AGENT_HTTP_WIRE_SYNTAX_H_
#define AGENT_HTTP_WIRE_SYNTAX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agent::http {

// CTL: 0x00-0x1f and DEL.
bool IsControl(char c);
// Field values: VCHAR, obs-text, SP and HTAB.
bool IsValueChar(char c);
bool IsTokenChar(char c);
// A non-empty run of token characters.
bool IsToken(std::string_view s);
// `s` without leading and trailing SP/HTAB.
std::string_view TrimOws(std::string_view s);
// ASCII letters compared without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Content-Length: one decimal number of at most 19 digits (no sign, list or blank).
bool ParseDecimal(std::string_view s, uint64_t* out);
// quoted-string of RFC 9110 5.6.4 at the start of `s`; its length, or 0 when malformed.
size_t QuotedStringLength(std::string_view s);
// chunk-ext: *( ";" name [ "=" ( token / quoted-string ) ] ), no white space anywhere.
bool ValidChunkExtensions(std::string_view s);
// A Host value: uri-host [ ":" port ], where uri-host is an IP literal in brackets, an IPv4
// address or a registered name; empty is valid (RFC 9112 3.2).
bool ValidHost(std::string_view host);

}  // namespace agent::http

#endif  // AGENT_HTTP_WIRE_SYNTAX_H_
