// SPDX-License-Identifier: Apache-2.0
// The client side of one HTTP/2 connection that carries unary gRPC calls, one at a time, without
// any I/O of its own: the owner feeds it the bytes read from the server and writes out the bytes
// it gives. Not thread-safe; one owner.
#ifndef AGENT_GRPC_SESSION_H_
#define AGENT_GRPC_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "agent/grpc/status.h"

struct nghttp2_session;

namespace agent::rpc {

// The largest reply message taken (larger ones end their call with kResourceExhausted), and the
// largest request sent.
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
// The most header bytes (name, value and 32 per field, as HTTP/2 counts them) taken in the
// response headers or in the trailers of a call; more end the call with kInternal.
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
// The most text of a grpc-message kept.
inline constexpr size_t kMaxStatusMessage = 1024;

// "1999m", "30S": a time-out as grpc-timeout gives it, rounded up, in the finest unit that fits
// in 8 digits.
std::string GrpcTimeout(absl::Duration timeout);

class Session {
 public:
  // A session whose connection preface and settings wait in its output.
  static std::unique_ptr<Session> Create();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts a call of `path` on `authority` with `message` (a serialized request) and a time-out
  // for the server. False when the connection can open no more streams (its stream ids are spent,
  // or the server said GOAWAY); nothing is started then.
  bool Start(std::string_view authority, std::string_view path, std::string_view user_agent,
             std::string_view message, absl::Duration timeout);
  // Takes bytes the server sent. False when the connection broke (the server broke the protocol);
  // the call in hand has then ended (kUnavailable).
  bool Receive(const uint8_t* data, size_t len);
  // Appends what is to be written to the server, up to about `budget` bytes. False when the
  // session failed.
  bool Output(std::string* out, size_t budget);

  // Gives up the call in hand (RST_STREAM with CANCEL), with `status` as its outcome.
  void Cancel(Status status);
  // Ends the call in hand with `status` because the connection under it ended.
  void ConnectionLost(Status status);
  // Sends a PING; true while its answer is awaited.
  void Ping();
  bool ping_unanswered() const { return ping_unanswered_; }
  // PINGs sent since the server last sent HEADERS or DATA.
  int pings_without_data() const { return pings_without_data_; }

  // True once the call in hand has ended; its status and, when OK, the reply message.
  bool call_done() const { return !call_ || call_->done; }
  bool call_open() const { return call_ && !call_->done; }
  const Status& status() const { return call_->status; }
  std::string TakeReply() { return std::move(call_->reply); }
  // True when the call ended without the server taking it up: it may be made again on another
  // connection.
  bool refused() const { return call_ && call_->refused; }

  // True while more calls can be started on this connection.
  bool CanStart() const;
  // True when the connection still reads or writes anything.
  bool Alive() const;
  // True once the server said GOAWAY.
  bool goaway() const { return goaway_; }
  // Says GOAWAY (no error) to the server, for a connection closed on purpose.
  void Terminate();

 private:
  struct Call {
    int32_t stream_id = -1;
    std::string body;  // length prefix and message
    size_t sent = 0;
    bool final_headers = false;  // a :status of 200 or more was seen
    int http_status = 0;
    bool grpc_content = false;
    std::string encoding;  // grpc-encoding of the reply
    std::optional<Code> grpc_status;
    std::string grpc_message;
    size_t header_bytes = 0;  // of the header block being read
    // The reply: its prefix, then its message.
    uint8_t prefix[5] = {0, 0, 0, 0, 0};
    size_t prefix_got = 0;
    size_t message_len = 0;
    int messages = 0;
    bool compressed = false;
    std::string reply;
    std::optional<Status> local;  // decided here: the server's bytes broke the rules
    bool done = false;
    bool refused = false;
    Status status;
  };
  Session() = default;
  friend struct SessionCallbacks;

  void OnHeader(std::string_view name, std::string_view value);
  bool OnData(const uint8_t* data, size_t len);
  void Fail(Status status);
  void Close(uint32_t h2_error);
  void Finish(Status status);
  ssize_t ReadBody(uint8_t* buf, size_t length, uint32_t* flags);

  nghttp2_session* h2_ = nullptr;
  std::unique_ptr<Call> call_;
  bool goaway_ = false;
  bool ping_unanswered_ = false;
  int pings_without_data_ = 0;
};

}  // namespace agent::rpc

#endif  // AGENT_GRPC_SESSION_H_
