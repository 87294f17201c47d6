// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/session.h"

#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "common/strings.h"

namespace agent::rpc {
namespace {

// Windows opened to the server: a whole largest reply fits in one flight.
constexpr int32_t kWindow = static_cast<int32_t>(kMaxMessageBytes + 64 * 1024);

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

bool IsGrpcContentType(std::string_view v) {
  constexpr std::string_view kType = "application/grpc";
  if (v.size() < kType.size() ||
      !absl::EqualsIgnoreCase(common::AV(v.substr(0, kType.size())), common::AV(kType))) {
    return false;
  }
  return v.size() == kType.size() || v[kType.size()] == '+' || v[kType.size()] == ';';
}

// A compressed reply message, inflated: at most `limit` bytes, else nothing (as for a
// message that does not inflate).
std::optional<std::string> Inflate(const std::string& in, bool gzip, size_t limit,
                                   bool* too_large) {
  z_stream z{};
  if (inflateInit2(&z, gzip ? 15 + 16 : 15) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rv = Z_OK;
  while (rv == Z_OK) {
    if (out.size() > limit) break;
    const size_t have = out.size();
    out.resize(have + 64 * 1024);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = 64 * 1024;
    rv = inflate(&z, Z_NO_FLUSH);
    out.resize(have + 64 * 1024 - z.avail_out);
    if (rv == Z_BUF_ERROR && z.avail_in == 0) break;  // input cut short
  }
  inflateEnd(&z);
  if (out.size() > limit) {
    *too_large = true;
    return std::nullopt;
  }
  if (rv != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::string GrpcTimeout(absl::Duration timeout) {
  const int64_t ns =
      std::max<int64_t>(1, absl::ToInt64Nanoseconds(absl::Ceil(timeout, absl::Nanoseconds(1))));
  struct Unit {
    int64_t ns;
    char name;
  };
  constexpr Unit kUnits[] = {{1, 'n'},
                             {1000, 'u'},
                             {1000 * 1000, 'm'},
                             {1000 * 1000 * 1000, 'S'},
                             {int64_t{60} * 1000 * 1000 * 1000, 'M'},
                             {int64_t{3600} * 1000 * 1000 * 1000, 'H'}};
  for (const Unit& u : kUnits) {
    const int64_t v = (ns + u.ns - 1) / u.ns;
    if (v <= 99999999) return absl::StrCat(v, std::string(1, u.name));
  }
  return "99999999H";
}

// The library's callbacks, each handed the session as its user data.
struct SessionCallbacks {
  static Session* Of(void* user_data) { return static_cast<Session*>(user_data); }
  static bool Ours(Session* s, int32_t stream_id) {
    return s->call_ && !s->call_->done && s->call_->stream_id == stream_id;
  }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session* s = Of(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && Ours(s, frame->hd.stream_id)) {
      s->call_->header_bytes = 0;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    Session* s = Of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || !Ours(s, frame->hd.stream_id)) return 0;
    s->call_->header_bytes += namelen + valuelen + 32;
    if (s->call_->header_bytes > kMaxHeaderBytes) {
      s->Fail(
          Status(Code::kInternal, absl::StrCat("reply headers over ", kMaxHeaderBytes, " bytes")));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    s->OnHeader(std::string_view(reinterpret_cast<const char*>(name), namelen),
                std::string_view(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int OnData(nghttp2_session* h2, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t len, void* user_data) {
    Session* s = Of(user_data);
    if (!Ours(s, stream_id)) return 0;
    if (!s->OnData(data, len)) {
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int OnFrame(nghttp2_session* h2, const nghttp2_frame* frame, void* user_data) {
    Session* s = Of(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_DATA:
        s->pings_without_data_ = 0;
        break;
      case NGHTTP2_HEADERS:
        s->pings_without_data_ = 0;
        // The server ended the call before the request was all sent: stop sending it.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && Ours(s, frame->hd.stream_id) &&
            nghttp2_session_get_stream_local_close(h2, frame->hd.stream_id) == 0) {
          nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        }
        break;
      case NGHTTP2_GOAWAY:
        s->goaway_ = true;
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) s->ping_unanswered_ = false;
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    Session* s = Of(user_data);
    if (Ours(s, stream_id)) s->Close(error_code);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    return Of(user_data)->ReadBody(buf, length, data_flags);
  }
};

std::unique_ptr<Session> Session::Create() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, SessionCallbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, SessionCallbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, SessionCallbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, SessionCallbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, SessionCallbacks::OnClose);
  std::unique_ptr<Session> s(new Session());
  const int rv = nghttp2_session_client_new(&s->h2_, cbs, s.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return nullptr;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)}};
  if (nghttp2_submit_settings(s->h2_, NGHTTP2_FLAG_NONE, settings, 2) != 0 ||
      nghttp2_session_set_local_window_size(s->h2_, NGHTTP2_FLAG_NONE, 0, kWindow) != 0) {
    return nullptr;
  }
  return s;
}

Session::~Session() {
  if (h2_ != nullptr) nghttp2_session_del(h2_);
}

bool Session::Start(std::string_view authority, std::string_view path, std::string_view user_agent,
                    std::string_view message, absl::Duration timeout) {
  if (!CanStart()) return false;
  auto call = std::make_unique<Call>();
  call->body.resize(5 + message.size());
  const uint32_t n = static_cast<uint32_t>(message.size());
  call->body[0] = 0;  // not compressed
  call->body[1] = static_cast<char>(n >> 24);
  call->body[2] = static_cast<char>(n >> 16);
  call->body[3] = static_cast<char>(n >> 8);
  call->body[4] = static_cast<char>(n);
  std::memcpy(call->body.data() + 5, message.data(), message.size());
  const std::string grpc_timeout = GrpcTimeout(timeout);
  const nghttp2_nv headers[] = {Header(":method", "POST"),
                                Header(":scheme", "http"),
                                Header(":path", path),
                                Header(":authority", authority),
                                Header("grpc-timeout", grpc_timeout),
                                Header("content-type", "application/grpc"),
                                Header("te", "trailers"),
                                Header("grpc-accept-encoding", "identity,deflate,gzip"),
                                Header("user-agent", user_agent)};
  nghttp2_data_provider body;
  body.source.ptr = nullptr;
  body.read_callback = SessionCallbacks::ReadBody;
  call_ = std::move(call);
  const int32_t id =
      nghttp2_submit_request(h2_, nullptr, headers, std::size(headers), &body, nullptr);
  if (id < 0) {
    call_.reset();
    return false;
  }
  call_->stream_id = id;
  return true;
}

ssize_t Session::ReadBody(uint8_t* buf, size_t length, uint32_t* flags) {
  if (!call_open()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Call& c = *call_;
  const size_t n = std::min(length, c.body.size() - c.sent);
  std::copy_n(c.body.data() + c.sent, n, buf);
  c.sent += n;
  if (c.sent == c.body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    std::string().swap(c.body);  // a large request is not kept until the next call
    c.sent = 0;
  }
  return static_cast<ssize_t>(n);
}

void Session::OnHeader(std::string_view name, std::string_view value) {
  Call& c = *call_;
  if (name == ":status") {
    int code = 0;
    if (absl::SimpleAtoi(common::AV(value), &code) && code >= 200) {
      c.final_headers = true;
      c.http_status = code;
    }
  } else if (name == "content-type") {
    c.grpc_content = IsGrpcContentType(value);
  } else if (name == "grpc-status") {
    c.grpc_status = CodeFromGrpcStatus(value);
  } else if (name == "grpc-encoding") {
    c.encoding = std::string(value);
  } else if (name == "grpc-message") {
    c.grpc_message = DecodeGrpcMessage(value, kMaxStatusMessage);
  }
}

bool Session::OnData(const uint8_t* data, size_t len) {
  Call& c = *call_;
  if (c.local) return true;  // already failed; the rest is dropped
  while (len > 0) {
    if (c.prefix_got < 5) {
      const size_t take = std::min(len, 5 - c.prefix_got);
      std::memcpy(c.prefix + c.prefix_got, data, take);
      c.prefix_got += take;
      data += take;
      len -= take;
      if (c.prefix_got < 5) break;
      c.compressed = c.prefix[0] == 1;
      if (c.compressed && c.encoding != "gzip" && c.encoding != "deflate") {
        Fail(Status(Code::kInternal,
                    absl::StrCat("compressed reply message in an unknown encoding: ",
                                 absl::CHexEscape(common::AV(c.encoding.substr(0, 32))))));
        return false;
      }
      if (c.prefix[0] > 1) {
        Fail(Status(Code::kInternal, absl::StrCat("reply message flag ", c.prefix[0])));
        return false;
      }
      c.message_len = (size_t{c.prefix[1]} << 24) | (size_t{c.prefix[2]} << 16) |
                      (size_t{c.prefix[3]} << 8) | size_t{c.prefix[4]};
      if (c.message_len > kMaxMessageBytes) {
        Fail(Status(Code::kResourceExhausted,
                    absl::StrCat("Received message larger than max (", c.message_len, " vs. ",
                                 kMaxMessageBytes, ")")));
        return false;
      }
      if (++c.messages > 1) {
        Fail(Status(Code::kInternal, "more than one message in a unary reply"));
        return false;
      }
      c.reply.reserve(c.message_len);
      if (c.message_len == 0) c.prefix_got = 0;
      continue;
    }
    const size_t take = std::min(len, c.message_len - c.reply.size());
    c.reply.append(reinterpret_cast<const char*>(data), take);
    data += take;
    len -= take;
    if (c.reply.size() == c.message_len) c.prefix_got = 0;  // a next prefix may follow
  }
  return true;
}

void Session::Fail(Status status) {
  if (!call_->local) call_->local = std::move(status);
}

void Session::Close(uint32_t h2_error) {
  Call& c = *call_;
  Status st;
  if (c.local) {
    st = *c.local;
  } else if (c.grpc_status) {
    if (*c.grpc_status != Code::kOk) {
      st = Status(*c.grpc_status, c.grpc_message);
    } else if (c.prefix_got != 0) {
      st = Status(Code::kInternal, "reply ended inside its message");
    } else if (c.messages == 0) {
      st = Status(Code::kInternal, "No message returned for unary request");
    } else if (c.compressed) {
      bool too_large = false;
      std::optional<std::string> plain =
          Inflate(c.reply, c.encoding == "gzip", kMaxMessageBytes, &too_large);
      if (plain) {
        c.reply = *std::move(plain);
      } else if (too_large) {
        st =
            Status(Code::kResourceExhausted, absl::StrCat("Received message larger than max (over ",
                                                          kMaxMessageBytes, " bytes inflated)"));
      } else {
        st = Status(Code::kInternal, absl::StrCat("the reply does not inflate as ", c.encoding));
      }
    }
  } else if (h2_error != NGHTTP2_NO_ERROR) {
    st = Status(CodeFromResetStream(h2_error),
                absl::StrCat("stream reset by the server: ", nghttp2_http2_strerror(h2_error)));
    c.refused = h2_error == NGHTTP2_REFUSED_STREAM;
  } else if (!c.final_headers) {
    st = Status(Code::kInternal, "reply ended without headers");
  } else if (c.http_status != 200 || !c.grpc_content) {
    st = Status(CodeFromHttpStatus(c.http_status),
                absl::StrCat("HTTP status ", c.http_status, c.grpc_content ? "" : ", not gRPC"));
  } else {
    st = Status(Code::kUnknown, "reply ended without grpc-status");
  }
  Finish(std::move(st));
}

void Session::Finish(Status status) {
  Call& c = *call_;
  c.done = true;
  c.status = std::move(status);
  std::string().swap(c.body);
  if (!c.status.ok()) std::string().swap(c.reply);
}

void Session::Cancel(Status status) {
  if (!call_open()) return;
  nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, call_->stream_id, NGHTTP2_CANCEL);
  Finish(std::move(status));
}

void Session::ConnectionLost(Status status) {
  if (call_open()) Finish(std::move(status));
}

void Session::Ping() {
  if (nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr) != 0) return;
  ping_unanswered_ = true;
  ++pings_without_data_;
}

bool Session::Receive(const uint8_t* data, size_t len) {
  const ssize_t rv = nghttp2_session_mem_recv(h2_, data, len);
  if (rv < 0) {
    ConnectionLost(Status(Code::kUnavailable,
                          absl::StrCat("HTTP/2 error: ", nghttp2_strerror(static_cast<int>(rv)))));
    return false;
  }
  return true;
}

bool Session::Output(std::string* out, size_t budget) {
  while (out->size() < budget) {
    const uint8_t* p = nullptr;
    const ssize_t n = nghttp2_session_mem_send(h2_, &p);
    if (n < 0) {
      ConnectionLost(Status(Code::kUnavailable,
                            absl::StrCat("HTTP/2 error: ", nghttp2_strerror(static_cast<int>(n)))));
      return false;
    }
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  if (!Alive()) {
    // The library ended the connection (the server broke the protocol); nothing more comes.
    ConnectionLost(Status(Code::kUnavailable, "the connection ended: HTTP/2 protocol error"));
  }
  return true;
}

bool Session::CanStart() const {
  return h2_ != nullptr && !goaway_ && nghttp2_session_check_request_allowed(h2_) != 0 && Alive();
}

bool Session::Alive() const {
  return nghttp2_session_want_read(h2_) != 0 || nghttp2_session_want_write(h2_) != 0;
}

void Session::Terminate() { nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR); }

}  // namespace agent::rpc
