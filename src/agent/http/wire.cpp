// SPDX-License-Identifier: Apache-2.0
#include "agent/http/wire.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "agent/http/wire_syntax.h"
#include "common/hex.h"

namespace agent::http {

using common::HexValue;
namespace {

constexpr size_t kBodyReserve = 16384;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(absl::ascii_tolower(static_cast<unsigned char>(c)));
  return out;
}

// The elements of a comma-separated list, each without surrounding SP/HTAB (empty ones too).
template <typename Fn>
void ForEachListItem(std::string_view list, Fn fn) {
  while (true) {
    const size_t comma = list.find(',');
    fn(TrimOws(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The authority of an absolute-form target ("http://host:port/path" -> "host:port"); false
// when the target is not one.
bool AbsoluteFormAuthority(std::string_view target, std::string_view* authority,
                           std::string_view* rest) {
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = target.substr(0, scheme_end);
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) {
    return false;
  }
  std::string_view after = target.substr(scheme_end + 3);
  size_t end = after.find_first_of("/?");
  *authority = after.substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  return true;
}

}  // namespace

std::string_view WireRequest::Field(std::string_view lower_name) const {
  for (const auto& [name, value] : fields) {
    if (name == lower_name) return value;
  }
  return {};
}

RequestReader::RequestReader(const WireLimits& limits) : limits_(limits) {}

void RequestReader::Reset() {
  state_ = State::kHead;
  error_status_ = 0;
  error_.clear();
  request_ = WireRequest();
  seen_request_line_ = false;
  blank_lines_ = 0;
  head_bytes_ = 0;
  fields_ = 0;
  part_ = BodyPart::kNone;
  remaining_ = 0;
}

WireRequest RequestReader::Take() {
  WireRequest out = std::move(request_);
  Reset();
  return out;
}

size_t RequestReader::body_bound() const {
  if (part_ == BodyPart::kLength) return static_cast<size_t>(remaining_) + request_.body.size();
  return limits_.max_body;
}

void RequestReader::ReserveBody() {
  if (state_ == State::kBody && part_ == BodyPart::kLength) request_.body.reserve(body_bound());
}

bool RequestReader::Fail(int status, std::string why) {
  state_ = State::kError;
  error_status_ = status;
  error_ = std::move(why);
  return false;
}

size_t RequestReader::Feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size()) {
    size_t n = 0;
    if (state_ == State::kHead) {
      n = FeedHead(data.substr(used));
      // The head ends a feed: the caller may want to decide on the body first.
      if (state_ != State::kHead) {
        used += n;
        break;
      }
    } else if (state_ == State::kBody) {
      n = FeedBody(data.substr(used));
    } else {
      break;
    }
    used += n;
    if (n == 0) break;
  }
  return used;
}

size_t RequestReader::FeedHead(std::string_view data) {
  const size_t limit = seen_request_line_ ? limits_.max_field_line : limits_.max_request_line;
  const int too_long = seen_request_line_ ? 431 : 414;
  const size_t nl = data.find('\n');
  std::string_view line = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
  if (line.size() > limit) return Fail(too_long, "line too long"), 0;
  if (head_bytes_ + line.size() > limits_.max_head) return Fail(431, "head too large"), 0;
  // What has arrived of the line is checked now, so that a broken line is refused at once
  // rather than when (if ever) its end arrives.
  std::string_view body = line;
  if (nl != std::string_view::npos) {
    if (line.size() < 2 || line[line.size() - 2] != '\r') return Fail(400, "bare LF"), 0;
    body.remove_suffix(2);
  } else if (!body.empty() && body.back() == '\r') {
    body.remove_suffix(1);
  }
  const bool request_line = !seen_request_line_;
  for (char c : body) {
    if (c == '\r') return Fail(400, "bare CR"), 0;
    if (IsControl(c) && (request_line || c != '\t')) return Fail(400, "control character"), 0;
  }
  if (request_line) {
    std::string_view method = body.substr(0, body.find(' '));
    if (!std::all_of(method.begin(), method.end(), IsTokenChar)) return Fail(400, "bad method"), 0;
  } else {
    if (!body.empty() && (body[0] == ' ' || body[0] == '\t')) return Fail(400, "folded line"), 0;
    // The name so far: token characters up to the colon.
    std::string_view name = body.substr(0, body.find(':'));
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Fail(400, "bad field name"), 0;
  }
  if (nl == std::string_view::npos) return 0;  // the rest of the line is awaited

  head_bytes_ += line.size();
  if (request_line) {
    if (body.empty()) {
      if (++blank_lines_ > limits_.max_leading_blank_lines) return Fail(400, "blank lines"), 0;
      head_bytes_ -= line.size();
      return line.size();
    }
    if (!RequestLine(body)) return 0;
    seen_request_line_ = true;
    return line.size();
  }
  if (body.empty()) {
    if (!EndOfHead()) return 0;
    return line.size();
  }
  if (!FieldLine(body)) return 0;
  return line.size();
}

bool RequestReader::RequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fail(400, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(400, "bad method");
  if (target.empty()) return Fail(400, "empty target");
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#') return Fail(400, "bad target");
  }
  const bool version_form = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                            absl::ascii_isdigit(static_cast<unsigned char>(version[5])) &&
                            version[6] == '.' &&
                            absl::ascii_isdigit(static_cast<unsigned char>(version[7]));
  if (!version_form) return Fail(400, "bad version");
  if (version[5] != '1') return Fail(505, "unsupported version");
  request_.minor = std::min(version[7] - '0', 1);  // HTTP/1.2 and later minors read as 1.1

  if (target[0] != '/') {
    std::string_view authority, rest;
    if (target == "*") {
      if (method != "OPTIONS") return Fail(400, "asterisk-form");
    } else if (AbsoluteFormAuthority(target, &authority, &rest)) {
      if (authority.empty() || authority.find('@') != std::string_view::npos ||
          !ValidHost(authority)) {
        return Fail(400, "bad authority");
      }
    } else {
      return Fail(400, "bad target form");
    }
  }
  request_.method = std::string(method);
  request_.target = std::string(target);
  return true;
}

bool RequestReader::FieldLine(std::string_view line) {
  if (++fields_ > limits_.max_fields) return Fail(431, "too many fields");
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Fail(400, "field without colon");
  std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return Fail(400, "bad field name");
  std::string_view value = TrimOws(line.substr(colon + 1));
  if (part_ == BodyPart::kTrailer) return true;  // trailer fields are read, not kept
  request_.fields.emplace_back(Lower(name), std::string(value));
  return true;
}

bool RequestReader::EndOfHead() {
  WireRequest& r = request_;
  int hosts = 0;
  std::string_view host;
  bool has_length = false;
  uint64_t length = 0;
  bool has_coding = false;
  std::vector<std::string_view> codings;
  bool close = false, keep_alive = false;
  for (const auto& [name, value] : r.fields) {
    if (name == "host") {
      ++hosts;
      host = value;
    } else if (name == "content-length") {
      uint64_t v = 0;
      if (!ParseDecimal(value, &v)) return Fail(400, "bad Content-Length");
      if (has_length && v != length) return Fail(400, "differing Content-Length");
      has_length = true;
      length = v;
    } else if (name == "transfer-encoding") {
      has_coding = true;
      ForEachListItem(value, [&codings](std::string_view item) {
        if (!item.empty()) codings.push_back(item);
      });
    } else if (name == "connection") {
      ForEachListItem(value, [&](std::string_view option) {
        if (EqualsIgnoreCase(option, "close")) close = true;
        if (EqualsIgnoreCase(option, "keep-alive")) keep_alive = true;
      });
    } else if (name == "expect") {
      if (r.minor == 1 && EqualsIgnoreCase(value, "100-continue")) r.expect_continue = true;
    }
  }
  if (hosts > 1) return Fail(400, "repeated Host");
  if (hosts == 0 && r.minor == 1) return Fail(400, "missing Host");
  if (!ValidHost(host)) return Fail(400, "bad Host");
  std::string_view authority, rest;
  r.host = AbsoluteFormAuthority(r.target, &authority, &rest) ? std::string(authority)
                                                              : std::string(host);
  r.keep_alive = r.minor == 1 ? !close : keep_alive && !close;

  if (has_coding) {
    if (has_length) return Fail(400, "Transfer-Encoding with Content-Length");
    if (r.minor == 0) return Fail(400, "Transfer-Encoding in HTTP/1.0");
    if (codings.empty()) return Fail(400, "empty Transfer-Encoding");
    for (std::string_view coding : codings) {
      if (!IsToken(coding)) return Fail(400, "bad transfer coding");
    }
    if (!EqualsIgnoreCase(codings.back(), "chunked")) {
      return Fail(400, "final coding not chunked");
    }
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (EqualsIgnoreCase(codings[i], "chunked")) return Fail(400, "chunked twice");
    }
    if (codings.size() > 1) return Fail(501, "transfer coding not implemented");
    state_ = State::kBody;
    part_ = BodyPart::kChunkSize;
    return true;
  }
  if (has_length && length > 0) {
    if (length > limits_.max_body) {
      r.body_too_large = true;
      state_ = State::kComplete;
      return true;
    }
    r.body.reserve(std::min<uint64_t>(length, kBodyReserve));
    state_ = State::kBody;
    part_ = BodyPart::kLength;
    remaining_ = length;
    return true;
  }
  state_ = State::kComplete;
  return true;
}

bool RequestReader::ChunkSizeLine(std::string_view line) {
  size_t n = 0;
  uint64_t size = 0;
  while (n < line.size() && HexValue(line[n]) >= 0) {
    if (size > (UINT64_MAX >> 4)) return Fail(400, "chunk size overflow");
    size = size * 16 + static_cast<uint64_t>(HexValue(line[n]));
    ++n;
  }
  if (n == 0) return Fail(400, "bad chunk size");
  if (!ValidChunkExtensions(line.substr(n))) return Fail(400, "bad chunk extension");
  if (size == 0) {
    part_ = BodyPart::kTrailer;
    fields_ = 0;
    return true;
  }
  if (size > limits_.max_body - std::min(limits_.max_body, request_.body.size())) {
    request_.body.clear();
    request_.body.shrink_to_fit();
    request_.body_too_large = true;
    state_ = State::kComplete;
    return true;
  }
  if (request_.body.capacity() < kBodyReserve) request_.body.reserve(kBodyReserve);
  part_ = BodyPart::kChunkData;
  remaining_ = size;
  return true;
}

size_t RequestReader::FeedBody(std::string_view data) {
  switch (part_) {
    case BodyPart::kLength:
    case BodyPart::kChunkData: {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
      request_.body.append(data.data(), take);
      remaining_ -= take;
      if (remaining_ == 0) {
        if (part_ == BodyPart::kLength) {
          state_ = State::kComplete;
        } else {
          part_ = BodyPart::kChunkEnd;
        }
      }
      return take;
    }
    case BodyPart::kChunkEnd:
      if (data[0] != '\r') return Fail(400, "chunk data not followed by CRLF"), 0;
      if (data.size() < 2) return 0;
      if (data[1] != '\n') return Fail(400, "chunk data not followed by CRLF"), 0;
      part_ = BodyPart::kChunkSize;
      return 2;
    case BodyPart::kChunkSize:
    case BodyPart::kTrailer: {
      const size_t nl = data.find('\n');
      std::string_view line = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
      if (line.size() > limits_.max_field_line) return Fail(431, "chunk line too long"), 0;
      std::string_view body = line;
      if (nl != std::string_view::npos) {
        if (line.size() < 2 || line[line.size() - 2] != '\r') return Fail(400, "bare LF"), 0;
        body.remove_suffix(2);
      } else if (!body.empty() && body.back() == '\r') {
        body.remove_suffix(1);
      }
      for (char c : body) {
        if (c == '\r') return Fail(400, "bare CR"), 0;
        if (IsControl(c) && c != '\t') return Fail(400, "control character"), 0;
      }
      if (part_ == BodyPart::kChunkSize) {
        // Hexadecimal digits, then extensions: a size line that cannot become one is refused now.
        const size_t digits =
            std::find_if(body.begin(), body.end(), [](char c) { return HexValue(c) < 0; }) -
            body.begin();
        if (digits < body.size() && body[digits] != ';') return Fail(400, "bad chunk size"), 0;
      } else if (!body.empty() && (body[0] == ' ' || body[0] == '\t')) {
        return Fail(400, "folded line"), 0;
      }
      if (nl == std::string_view::npos) return 0;
      if (part_ == BodyPart::kChunkSize) {
        if (!ChunkSizeLine(body)) return 0;
        // A body refused as too large ends here: the chunk itself is not consumed.
        return state_ == State::kComplete ? 0 : line.size();
      }
      if (body.empty()) {
        state_ = State::kComplete;
        part_ = BodyPart::kNone;
        return line.size();
      }
      if (!FieldLine(body)) return 0;
      return line.size();
    }
    case BodyPart::kNone:
      break;
  }
  return 0;
}

}  // namespace agent::http
