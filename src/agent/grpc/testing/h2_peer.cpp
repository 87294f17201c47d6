// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/testing/h2_peer.h"

#include <algorithm>
#include <cstring>

namespace agent::rpc::testing {
namespace {

// Runs an nghttp2 server session purely in memory: the test carries the bytes between client and
// peer, and no socket is involved. Receive feeds the session, whose callbacks record the latest
// request in the object that user_data points to. The answering methods only queue closures;
// Output submits them in order and returns the bytes to hand to the client. An answer therefore
// has no effect until Output is called, and it goes to the stream that is the latest at that
// moment.
H2Peer* Of(void* user_data) { return static_cast<H2Peer*>(user_data); }

// The entries point into the strings of `headers`, which must stay alive and unchanged until the
// submit call has copied them. The const_cast is there because nghttp2_nv has non-const pointers.
std::vector<nghttp2_nv> Nv(const H2Peer::Headers& headers) {
  std::vector<nghttp2_nv> out;
  for (const auto& [name, value] : headers) {
    out.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return out;
}

}  // namespace

H2Peer::H2Peer(bool window_updates) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // A test may answer in ways HTTP forbids; the client is what is under test.
  nghttp2_option_set_no_http_messaging(opt, 1);
  // With automatic updates off and no call that consumes received data, no WINDOW_UPDATE goes out,
  // so a client must stop after 65535 bytes of body.
  if (!window_updates) nghttp2_option_set_no_auto_window_update(opt, 1);
  // The session keeps `this` for its callbacks, so the object must stay at one address; this is
  // why it cannot be copied.
  nghttp2_session_server_new2(&h2_, cbs, this, opt);
  // The session has its own copy of the options and callbacks by now, so both can be freed.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // HTTP/2 requires a server to open with SETTINGS. Queued here, it leaves with the first
  // Output().
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Peer::~H2Peer() { nghttp2_session_del(h2_); }

bool H2Peer::Receive(const std::string& bytes) {
  // nghttp2 returns the number of bytes it processed or a negative error, so only a full count is
  // success.
  return nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string H2Peer::Output() {
  std::string out;
  auto drain = [&] {
    while (true) {
      const uint8_t* p = nullptr;
      const ssize_t n = nghttp2_session_mem_send(h2_, &p);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
  };
  // What the session itself has to send, such as SETTINGS, acknowledgements and window updates,
  // goes out ahead of the answers.
  drain();
  std::vector<std::function<void()>> answers = std::move(answers_);
  // A moved-from vector has an unspecified content; clearing it makes sure no answer runs twice.
  answers_.clear();
  for (auto& answer : answers) {
    answer();
    // Draining after each answer keeps their order on the wire and lets one SendData empty
    // pending_, as far as the client's window allows, before the next overwrites it.
    drain();
  }
  return out;
}

int H2Peer::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                     void* user_data) {
  H2Peer* p = Of(user_data);
  // The first header of another stream starts a new record. Resets and pings are not cleared, as
  // they count for the whole connection.
  if (frame->hd.stream_id != p->stream_) {
    p->stream_ = frame->hd.stream_id;
    p->request_headers_.clear();
    p->request_body_.clear();
    p->request_ended_ = false;
  }
  // A repeated header name keeps its last value.
  p->request_headers_[std::string(reinterpret_cast<const char*>(name), namelen)] =
      std::string(reinterpret_cast<const char*>(value), valuelen);
  return 0;
}

int H2Peer::OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                   void* user_data) {
  H2Peer* p = Of(user_data);
  if (stream_id == p->stream_) p->request_body_.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Peer::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  H2Peer* p = Of(user_data);
  // A request without a body ends with its HEADERS frame, one with a body usually with DATA, so
  // both types are checked.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && frame->hd.stream_id == p->stream_) {
    p->request_ended_ = true;
  }
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    ++p->resets_;
    p->last_reset_code_ = frame->rst_stream.error_code;
  }
  // An ACK answers a ping of this side; only pings the client started count.
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) ++p->pings_;
  return 0;
}

ssize_t H2Peer::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                         uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  H2Peer* p = Of(user_data);
  // With 20000 bytes pending and a length of 16384, the first call gives 16384 and the second the
  // remaining 3616 together with EOF. Empty data gives 0 bytes and EOF at once.
  const size_t n = std::min(length, p->pending_.size());
  std::copy_n(p->pending_.data(), n, buf);
  p->pending_.erase(0, n);
  if (p->pending_.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2Peer::SendHeaders(const Headers& headers, bool end_stream) {
  // The headers are captured by value because the closure runs later, when the caller's may be
  // gone. The same method serves for response headers and for trailers.
  answers_.emplace_back([this, headers, end_stream] {
    std::vector<nghttp2_nv> nv = Nv(headers);
    nghttp2_submit_headers(h2_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream_,
                           nullptr, nv.data(), nv.size(), nullptr);
  });
}

void H2Peer::SendData(std::string data, bool end_stream) {
  answers_.emplace_back([this, data = std::move(data), end_stream] {
    pending_ = data;
    nghttp2_data_provider provider;
    provider.source.ptr = nullptr;
    // ReadData takes its bytes from pending_ through user_data, so source.ptr stays null.
    provider.read_callback = ReadData;
    nghttp2_submit_data(h2_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream_,
                        &provider);
  });
}

void H2Peer::Reset(uint32_t code) {
  answers_.emplace_back(
      [this, code] { nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream_, code); });
}

void H2Peer::GoAway(int32_t last_stream, uint32_t code) {
  answers_.emplace_back([this, last_stream, code] {
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, last_stream, code, nullptr, 0);
  });
}

std::string H2Peer::Message(const std::string& bytes, uint8_t flag) {
  std::string out(5, '\0');
  // The gRPC frame is the flag byte, then the length as four big-endian bytes: 300 bytes of
  // message give 0, 0, 1, 44, since 300 = 1 * 256 + 44.
  out[0] = static_cast<char>(flag);
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + bytes;
}

}  // namespace agent::rpc::testing
