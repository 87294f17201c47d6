// SPDX-License-Identifier: Apache-2.0
// A connection to one gRPC server for unary calls over plaintext HTTP/2, one call at a time.
//
// Nothing runs between calls: no thread, no timer. Opening does no I/O; the first call connects
// within its own deadline. What the server sent while the connection sat idle (a PING, a GOAWAY,
// the end of the connection) is read when the connection is next looked at or used, and a
// connection the server ended or said GOAWAY on is replaced by a new one for the next call.
//
// A silent server is found by HTTP/2 PINGs while a call waits (kKeepaliveTime without any byte
// from the server, answered within kKeepaliveTimeout, and one before a call on a connection idle
// that long) and by a TCP user time-out of kKeepaliveTimeout, so that data the server leaves
// unacknowledged (it vanished, or the path is a black hole) ends the connection in seconds.
//
// A connection that failed to connect is in transient failure until its reconnection back-off
// (1 s, then 1.6 times longer each time, at most 120 s, each with 20 % jitter) has passed; a call
// made then fails at once.
#ifndef AGENT_GRPC_CHANNEL_H_
#define AGENT_GRPC_CHANNEL_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "agent/grpc/proxy.h"
#include "agent/grpc/status.h"
#include "common/clock.h"
#include "common/random.h"
#include "google/protobuf/message_lite.h"

namespace agent::rpc {

class Session;

inline constexpr absl::Duration kKeepaliveTime = absl::Seconds(10);
inline constexpr absl::Duration kKeepaliveTimeout = absl::Seconds(5);

// The reconnection back-off: the pause after the n-th failed attempt in a row (n from 1).
absl::Duration Backoff(int failures, common::Random& random);

struct ChannelOptions {
  // Through the proxy the environment names (see proxy.h); else always straight to the server.
  bool use_proxy = false;
  absl::Duration keepalive_time = kKeepaliveTime;
  absl::Duration keepalive_timeout = kKeepaliveTimeout;
  Getenv getenv;  // empty: the process's environment
};

class Channel {
 public:
  enum class State { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };

  // A channel to `target` ("host:port", "[v6]:port"); no I/O. An error for a malformed target.
  static absl::StatusOr<std::unique_ptr<Channel>> Open(const std::string& target,
                                                       ChannelOptions options = {});
  ~Channel();  // says GOAWAY and closes the connection
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The state after reading whatever the server sent meanwhile, without waiting.
  State GetState();
  const std::string& target() const { return target_; }

  // Calls `path` with a serialized request; `reply` gets the serialized reply when OK. Ends by
  // `deadline` (a reading of the monotonic clock): kDeadlineExceeded then, with nothing sent when
  // the deadline had already passed.
  Status CallRaw(std::string_view path, std::string_view request, std::string* reply,
                 absl::Duration deadline);
  // The same with messages; a reply that does not parse is kInternal.
  Status Call(std::string_view path, const google::protobuf::MessageLite& request,
              google::protobuf::MessageLite* reply, absl::Duration deadline);

  // The monotonic clock deadlines are read on (DeadlineIn's).
  absl::Duration Now() { return common::SystemClock().Monotonic(); }

 private:
  Channel(std::string target, std::string host, std::string port, ChannelOptions options);

  // Reads and answers what arrived without waiting; drops the connection when the server ended it
  // or said GOAWAY. mu_ held.
  void Drain();
  // Connects (through the proxy when one applies) by `deadline`. mu_ held.
  Status Connect(absl::Duration deadline);
  Status ConnectOnce(absl::Duration deadline);
  // One attempt of a call on the connection in hand. mu_ held.
  // `refused` is set when the server did not take the call up.
  Status Attempt(std::string_view path, std::string_view request, std::string* reply,
                 absl::Duration deadline, bool* refused);
  // Writes what the session has to send, without waiting. False when the connection broke.
  bool Flush();
  // Reads what the socket has, without waiting. False when the connection ended.
  bool ReadAvailable();
  // Waits for `events` on `fd` until `until`; the returned events, 0 on time-out.
  int Wait(int fd, short events, absl::Duration until);
  void Drop();

  const std::string target_;
  const std::string host_;
  const std::string port_;
  const ChannelOptions options_;

  std::mutex mu_;  // one call or look at a time
  int fd_ = -1;
  std::unique_ptr<Session> session_;
  std::string out_;           // written to the socket next
  size_t out_sent_ = 0;       // of out_
  std::string lost_;          // why the connection ended, for the call that finds it
  absl::Duration last_read_;  // monotonic reading of the last byte received
  absl::Duration ping_sent_;
  int failures_ = 0;         // failed connection attempts in a row
  absl::Duration retry_at_;  // in transient failure until then
  Status last_failure_;
};

// "rpc error: code = Unavailable desc = ..." for a failed call.
std::string RpcErrorText(const Status& status);

}  // namespace agent::rpc

#endif  // AGENT_GRPC_CHANNEL_H_
