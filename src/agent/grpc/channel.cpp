// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/channel.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "agent/grpc/session.h"
#include "common/net.h"
#include "re2/re2.h"

namespace agent::rpc {
namespace {

// What one pass of writing takes from the session, and the most read at once.
constexpr size_t kWriteBudget = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr int kReadsPerPass = 64;
// A buffer grown by a large request is given back once it is empty.
constexpr size_t kKeptBuffer = 256 * 1024;

const Status& DeadlineExceeded() {
  static const Status* const kStatus = new Status(Code::kDeadlineExceeded, "Deadline Exceeded");
  return *kStatus;
}

std::string ErrnoText(int err) { return std::strerror(err); }

const std::string& UserAgent() {
  static const std::string* const kAgent = new std::string(
      absl::StrCat("agent-grpc (linux; nghttp2/", nghttp2_version(0)->version_str, ")"));
  return *kAgent;
}

}  // namespace

absl::Duration Backoff(int failures, common::Random& random) {
  constexpr double kInitialMs = 1000, kMultiplier = 1.6, kMaxMs = 120000, kJitter = 0.2;
  const double base =
      std::min(kMaxMs, kInitialMs * std::pow(kMultiplier, std::max(0, failures - 1)));
  const double spread = kJitter * (2.0 * static_cast<double>(random.Intn(1001)) / 1000.0 - 1.0);
  return absl::Milliseconds(static_cast<int64_t>(base * (1.0 + spread)));
}

std::string RpcErrorText(const Status& status) {
  return absl::StrCat("rpc error: code = ", CodeName(status.code), " desc = ", status.message);
}

absl::StatusOr<std::unique_ptr<Channel>> Channel::Open(const std::string& target,
                                                       ChannelOptions options) {
  // A target must be host:port; anything else could only ever fail its calls.
  static const re2::RE2 kTarget(R"(^(\[[0-9a-fA-F:.]+\]|[^:\[\]]+):[0-9]{1,5}$)");
  absl::StatusOr<std::pair<std::string, std::string>> parts = common::net::SplitHostPort(target);
  if (!re2::RE2::FullMatch(target, kTarget) || !parts.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("dial tcp: address ", target, ": missing or invalid port in address"));
  }
  return std::unique_ptr<Channel>(
      new Channel(target, std::move(parts->first), std::move(parts->second), std::move(options)));
}

Channel::Channel(std::string target, std::string host, std::string port, ChannelOptions options)
    : target_(std::move(target)),
      host_(std::move(host)),
      port_(std::move(port)),
      options_(std::move(options)) {}

Channel::~Channel() {
  std::lock_guard<std::mutex> lock(mu_);
  Drop();
}

Channel::State Channel::GetState() {
  std::lock_guard<std::mutex> lock(mu_);
  Drain();
  if (fd_ >= 0) return State::kReady;
  if (failures_ > 0 && Now() < retry_at_) return State::kTransientFailure;
  return State::kIdle;
}

Status Channel::Call(std::string_view path, const google::protobuf::MessageLite& request,
                     google::protobuf::MessageLite* reply, absl::Duration deadline) {
  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    return Status(Code::kInternal, "the request could not be serialized");
  }
  std::string reply_bytes;
  Status st = CallRaw(path, bytes, &reply_bytes, deadline);
  if (st.ok() && !reply->ParseFromString(reply_bytes)) {
    return Status(Code::kInternal, "the reply message does not parse");
  }
  return st;
}

Status Channel::CallRaw(std::string_view path, std::string_view request, std::string* reply,
                        absl::Duration deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Now() >= deadline) return DeadlineExceeded();
  Drain();
  for (int attempt = 0;; ++attempt) {
    Status st = Connect(deadline);
    if (!st.ok()) return st;
    bool refused = false;
    st = Attempt(path, request, reply, deadline, &refused);
    // A call the server did not take up is made once more, on a new connection.
    if (!refused || attempt > 0 || Now() >= deadline) return st;
    Drop();
  }
}

void Channel::Drain() {
  if (fd_ < 0) return;
  if (!ReadAvailable() || !Flush() || !session_->CanStart()) Drop();
}

Status Channel::Connect(absl::Duration deadline) {
  if (fd_ >= 0) return Status();
  if (failures_ > 0 && Now() < retry_at_) return last_failure_;
  Status st = ConnectOnce(deadline);
  if (st.ok()) {
    failures_ = 0;
    return st;
  }
  Drop();
  ++failures_;
  retry_at_ = Now() + Backoff(failures_, common::DefaultRandom());
  last_failure_ = Status(Code::kUnavailable, st.message);
  return st;
}

Status Channel::ConnectOnce(absl::Duration deadline) {
  std::optional<Proxy> proxy;
  if (options_.use_proxy) {
    proxy = ProxyFor(host_, options_.getenv ? options_.getenv
                                            : Getenv([](const char* n) { return std::getenv(n); }));
  }
  const std::string& host = proxy ? proxy->host : host_;
  const std::string& port = proxy ? proxy->port : port_;
  const std::string via = proxy ? absl::StrCat(" through proxy ", proxy->Name()) : "";

  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  int rv = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rv == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV;  // a name: the system's lookup
    rv = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  }
  if (rv != 0) {
    return Status(Code::kUnavailable,
                  absl::StrCat("dial tcp: lookup ", host, ": ", gai_strerror(rv)));
  }
  std::string error = "no address";
  for (struct addrinfo* ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = ErrnoText(errno);
      continue;
    }
    const int one = 1;
    const unsigned int user_timeout =
        static_cast<unsigned int>(absl::ToInt64Milliseconds(options_.keepalive_timeout));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout));
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      error = ErrnoText(errno);
      close(fd);
      continue;
    }
    if (Wait(fd, POLLOUT, deadline) == 0) {
      close(fd);
      freeaddrinfo(found);
      return DeadlineExceeded();
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      error = ErrnoText(err);
      close(fd);
      continue;
    }
    fd_ = fd;
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    return Status(Code::kUnavailable,
                  absl::StrCat("failed to connect to ", target_, via, ": ", error));
  }
  std::string early;  // what the proxy sent after its answer belongs to the server
  if (proxy) {
    out_ = ConnectRequest(target_, *proxy);
    out_sent_ = 0;
    auto failed = [&proxy](const std::string& why) {
      return Status(Code::kUnavailable, absl::StrCat("proxy ", proxy->Name(), why));
    };
    std::string in;
    while (true) {
      if (!Flush()) return failed(": " + lost_);
      std::string refusal;
      const size_t head = ReadConnectReply(in, &refusal);
      if (head > 0) {
        if (!refusal.empty()) return failed(": " + refusal);
        early = in.substr(head);
        break;
      }
      if (Wait(fd_, POLLIN | (out_sent_ < out_.size() ? POLLOUT : 0), deadline) == 0) {
        return DeadlineExceeded();
      }
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) return failed(" closed the connection");
      if (n < 0 && errno != EAGAIN && errno != EINTR) return failed(": " + ErrnoText(errno));
      if (n > 0) in.append(buf, static_cast<size_t>(n));
    }
  }
  session_ = Session::Create();
  if (session_ == nullptr) return Status(Code::kUnavailable, "no memory for an HTTP/2 session");
  last_read_ = Now();
  if (!early.empty() &&
      !session_->Receive(reinterpret_cast<const uint8_t*>(early.data()), early.size())) {
    return Status(Code::kUnavailable, "HTTP/2 error from the server");
  }
  return Status();
}

Status Channel::Attempt(std::string_view path, std::string_view request, std::string* reply,
                        absl::Duration deadline, bool* refused) {
  const absl::Duration start = Now();
  if (!session_->Start(target_, path, UserAgent(), request, deadline - start)) {
    *refused = true;
    return Status(Code::kUnavailable, "the connection takes no more calls");
  }
  // A connection idle this long may have lost its server without a word: ask before waiting.
  if (start - last_read_ >= options_.keepalive_time) {
    session_->Ping();
    ping_sent_ = start;
  }
  while (true) {
    if (!Flush()) {
      session_->ConnectionLost(Status(Code::kUnavailable, lost_));
      break;
    }
    if (session_->call_done()) break;
    const absl::Duration now = Now();
    if (now >= deadline) {
      session_->Cancel(DeadlineExceeded());
      Flush();
      break;
    }
    if (session_->ping_unanswered() && now - ping_sent_ >= options_.keepalive_timeout) {
      lost_ = "keepalive ping not answered";
      session_->ConnectionLost(Status(Code::kUnavailable, lost_));
      break;
    }
    // At most two pings before the server sends something: servers count more as abuse.
    const bool may_ping = !session_->ping_unanswered() && session_->pings_without_data() < 2;
    if (may_ping && now - last_read_ >= options_.keepalive_time) {
      session_->Ping();
      ping_sent_ = now;
      continue;
    }
    absl::Duration until = deadline;
    if (session_->ping_unanswered()) {
      until = std::min(until, ping_sent_ + options_.keepalive_timeout);
    } else if (may_ping) {
      until = std::min(until, last_read_ + options_.keepalive_time);
    }
    const int events = Wait(fd_, POLLIN | (out_sent_ < out_.size() ? POLLOUT : 0), until);
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadAvailable()) {
      session_->ConnectionLost(Status(Code::kUnavailable, lost_));
      break;
    }
  }
  Status st = session_->status();
  *refused = session_->refused();
  if (st.ok()) *reply = session_->TakeReply();
  if (!lost_.empty() || !session_->CanStart()) Drop();
  return st;
}

bool Channel::Flush() {
  while (true) {
    if (out_sent_ == out_.size()) {
      out_.clear();
      out_sent_ = 0;
      if (session_ != nullptr && !session_->Output(&out_, kWriteBudget)) {
        lost_ = "HTTP/2 session failed";
        return false;
      }
      if (out_.empty()) break;
    }
    const ssize_t n =
        send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_sent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      lost_ = ErrnoText(errno);
      return false;
    }
  }
  if (out_.empty() && out_.capacity() > kKeptBuffer) std::string().swap(out_);
  return true;
}

bool Channel::ReadAvailable() {
  uint8_t buf[kReadChunk];
  for (int i = 0; i < kReadsPerPass; ++i) {
    const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      last_read_ = Now();
      if (!session_->Receive(buf, static_cast<size_t>(n))) {
        lost_ = "HTTP/2 protocol error from the server";
        return false;
      }
      continue;
    }
    if (n == 0) {
      lost_ = "Socket closed";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    lost_ = ErrnoText(errno);
    return false;
  }
  return true;
}

int Channel::Wait(int fd, short events, absl::Duration until) {
  while (true) {
    const absl::Duration left = until - Now();
    if (left <= absl::ZeroDuration()) return 0;
    const int64_t ms = absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1)));
    struct pollfd p {
      fd, events, 0
    };
    const int rv = poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    if (rv > 0) return p.revents;
    if (rv < 0 && errno != EINTR) return POLLERR;
  }
}

void Channel::Drop() {
  if (fd_ >= 0) {
    if (session_ != nullptr && session_->Alive()) {
      session_->Terminate();
      Flush();  // one try to say GOAWAY; the connection closes either way
    }
    close(fd_);
    fd_ = -1;
  }
  session_.reset();
  std::string().swap(out_);
  out_sent_ = 0;
  lost_.clear();
}

}  // namespace agent::rpc
