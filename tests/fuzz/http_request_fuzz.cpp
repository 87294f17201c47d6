// SPDX-License-Identifier: Apache-2.0
// Raw HTTP requests through the listener's request reader: reading never crashes, reading the
// same bytes whole or in pieces gives the same outcome, and what it accepts keeps its bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/http/wire.h"

namespace {

using agent::http::RequestReader;
using agent::http::WireLimits;
using agent::http::WireRequest;

struct Result {
  RequestReader::State state;
  int status = 0;
  size_t consumed = 0;
  WireRequest request;
};

// Offers `raw` in pieces of `piece` bytes, as a listener hands what arrives; bytes not consumed
// are offered again with the next piece.
Result Read(std::string_view raw, size_t piece, const WireLimits& limits) {
  RequestReader reader(limits);
  Result out;
  std::string pending;
  size_t offered = 0;
  while (true) {
    while (true) {
      const size_t used = reader.Feed(pending);
      if (used > pending.size()) __builtin_trap();
      pending.erase(0, used);
      out.consumed += used;
      if (used == 0) break;
    }
    const auto st = reader.state();
    if (st == RequestReader::State::kComplete || st == RequestReader::State::kError) break;
    if (offered >= raw.size()) break;
    const size_t n = std::min(piece, raw.size() - offered);
    pending.append(raw.substr(offered, n));
    offered += n;
  }
  out.state = reader.state();
  if (out.state == RequestReader::State::kError) out.status = reader.error_status();
  if (out.state == RequestReader::State::kComplete) out.request = reader.Take();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 7;
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  WireLimits limits;
  limits.max_body = 4096;
  const Result whole = Read(raw, raw.size() + 1, limits);
  const Result pieces = Read(raw, piece, limits);
  if (whole.state != pieces.state || whole.status != pieces.status ||
      whole.consumed != pieces.consumed) {
    __builtin_trap();
  }
  if (whole.consumed > raw.size()) __builtin_trap();
  if (whole.state == RequestReader::State::kError) {
    const int s = whole.status;
    if (s != 400 && s != 414 && s != 431 && s != 501 && s != 505) __builtin_trap();
  }
  if (whole.state == RequestReader::State::kComplete) {
    const WireRequest& a = whole.request;
    const WireRequest& b = pieces.request;
    if (a.body != b.body || a.method != b.method || a.target != b.target || a.host != b.host ||
        a.keep_alive != b.keep_alive || a.body_too_large != b.body_too_large) {
      __builtin_trap();
    }
    if (a.body.size() > limits.max_body || (a.body_too_large && !a.body.empty())) __builtin_trap();
    if (a.method.empty() || a.target.empty() || (a.minor != 0 && a.minor != 1)) __builtin_trap();
    // What was accepted carries no line end or NUL that could reach a log line or a header.
    for (const auto& [name, value] : a.fields) {
      if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
          value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        __builtin_trap();
      }
    }
    if (a.target.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
