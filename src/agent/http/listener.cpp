// SPDX-License-Identifier: Apache-2.0
#include "agent/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "agent/http/wire.h"
#include "common/thread_name.h"
#include "common/worker_pool.h"
#include "framework/log/log.h"

namespace agent::http {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::chrono::steady_clock;

// How long a worker waits for the next request of a busy connection before parking it.
constexpr int kLingerMs = 2;
// What the parker reads from one connection per readiness event, so that one fast sender
// cannot keep the others waiting.
constexpr size_t kReadPerEvent = 262144;
constexpr size_t kReadChunk = 16384;
// A body that grows past this needs a large-body place (see TakeLargePlace).
constexpr size_t kLargeBody = 65536;
// A connection that holds no more than this of a partial request reads on whatever the budget:
// small requests never wait for large ones (and what they hold is bounded by their number).
constexpr size_t kFreeHold = 16384;
// What a refused peer may still send before the connection is closed on it.
constexpr size_t kMaxDrained = size_t{16} << 20;
// Connections accepted per readiness of the listening socket before the parked ones get a turn.
constexpr int kAcceptsPerEvent = 64;
// How long accepting rests when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{50};

// "address already in use": the system's text with a lower-case first letter, as operators know
// it from other daemons' listen errors.
std::string ErrnoText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string AddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof(buf));
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

// What the parker waits for on a connection.
enum class Wait {
  kRead,   // the next request, or the rest of the current one
  kWrite,  // room for the rest of an answer
  kDrain,  // the peer's end after a closing answer (what it sends is discarded)
};

// One accepted connection. It belongs either to the parker or to one worker, never to both.
struct Conn {
  explicit Conn(const WireLimits& limits) : reader(limits) {}

  int fd = -1;
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
  std::string in;  // received, not yet taken by the reader (a part of a line at most, mostly)
  RequestReader reader;
  bool peer_closed = false;    // the peer sent its end (or the connection failed)
  bool continue_sent = false;  // "100 Continue" went out for the current request
  std::string out;             // answer bytes not yet sent
  size_t out_sent = 0;
  bool closing = false;  // after `out`, drain and close
  int served = 0;
  size_t charged = 0;  // bytes counted against the listener's budget for partial requests
  bool large = false;  // holds one of the listener's large-body places (not charged then)
  size_t drained = 0;  // bytes discarded after a closing answer
  // By when the current request must be whole; the epoch while none is under way.
  SteadyTime request_deadline{};
  SteadyTime write_deadline{};  // of the answer under way
  SteadyTime drain_deadline{};

  bool RequestUnderWay() const { return !in.empty() || reader.started(); }
};

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in query text "+" also stands for a blank. A "%" not followed by two hex
// digits stays as it is.
std::string Decode(absl::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void ParseQuery(absl::string_view query, std::multimap<std::string, std::string>* params) {
  for (absl::string_view pair : absl::StrSplit(query, '&', absl::SkipEmpty())) {
    size_t eq = pair.find('=');
    if (eq == absl::string_view::npos) {
      params->emplace(Decode(pair, true), "");
    } else {
      params->emplace(Decode(pair.substr(0, eq), true), Decode(pair.substr(eq + 1), true));
    }
  }
}

// The answer to a request that cannot be read further; the connection ends after it.
std::string FailAnswer(int status) {
  std::string text = Reason(status);
  return absl::StrCat("HTTP/1.1 ", status, " ", text, "\r\nContent-Type: ", kTextType,
                      "\r\nContent-Length: ", text.size(), "\r\nConnection: close\r\n\r\n", text);
}

// Routes whole requests and writes their answers.
class Engine {
 public:
  Engine(const Router* router, const ListenerOptions& options)
      : router_(router),
        local_routers_(options.local_routers),
        keep_alive_header_(
            absl::StrCat("timeout=", std::max<int64_t>(1, absl::ToInt64Seconds(options.keep_alive)),
                         ", max=", options.max_requests)) {}

  // Answers `wire` into `conn->out`; true when the connection may carry another request.
  bool Answer(WireRequest wire, const Conn& conn, bool last, std::string* out) const {
    Request req;
    req.method = std::move(wire.method);
    // The answer to HEAD ends with its head (its length is still told).
    const bool head_only = req.method == "HEAD";
    absl::string_view target = wire.target;
    if (target[0] != '/' && target != "*") {
      // absolute-form: what follows the authority ("http://a:1" is "/").
      target.remove_prefix(target.find("://") + 3);
      const size_t path = target.find_first_of("/?");
      target = path == absl::string_view::npos ? absl::string_view() : target.substr(path);
    }
    const size_t q = target.find('?');
    req.path = Decode(target.substr(0, q), false);
    if (req.path.empty()) req.path.push_back('/');
    if (q != absl::string_view::npos) {
      req.query = std::string(target.substr(q + 1));
      ParseQuery(req.query, &req.params);
    }
    req.host = std::move(wire.host);
    req.headers = std::move(wire.fields);
    req.body = std::move(wire.body);
    if (wire.body_too_large) {
      req.body_status = absl::ResourceExhaustedError("request body too large");
    }
    req.remote_addr = conn.remote_ip;
    req.local_addr = conn.local_ip;

    Response res = RouterFor(conn).Serve(req);
    const bool keep = wire.keep_alive && !last && !wire.body_too_large;
    absl::StrAppend(out, "HTTP/1.1 ", res.status, " ", Reason(res.status), "\r\n");
    for (const auto& [k, v] : res.headers) absl::StrAppend(out, k, ": ", v, "\r\n");
    if (!res.content_type.empty()) absl::StrAppend(out, "Content-Type: ", res.content_type, "\r\n");
    absl::StrAppend(out, "Content-Length: ", res.body.size(), "\r\n");
    if (!keep) {
      out->append("Connection: close\r\n");
    } else {
      // An HTTP/1.0 client keeps the connection only when told so.
      if (wire.minor == 0) out->append("Connection: keep-alive\r\n");
      absl::StrAppend(out, "Keep-Alive: ", keep_alive_header_, "\r\n");
    }
    out->append("\r\n");
    if (!head_only) out->append(res.body);
    return keep;
  }

 private:
  const Router& RouterFor(const Conn& conn) const {
    for (const auto& [ip, router] : local_routers_) {
      if (ip == conn.local_ip) return *router;
    }
    return *router_;
  }

  const Router* router_;
  const std::vector<std::pair<std::string, const Router*>> local_routers_;
  const std::string keep_alive_header_;
};

}  // namespace

class Listener::Impl {
  friend class Listener;  // ServeAll() drives the parker's passes

 public:
  Impl(const Router* router, ListenerOptions options)
      : options_(std::move(options)),
        limits_(LimitsOf(options_)),
        engine_(router, options_),
        pool_(options_.workers, absl::Seconds(30), "agent-http"),
        // Half the budget for partial requests, half for the large-body places.
        small_budget_(options_.max_buffered_bytes / 2),
        free_large_(static_cast<int>(std::max<size_t>(
            1, options_.max_buffered_bytes / 2 / std::max<size_t>(1, options_.max_body_bytes)))) {
    pool_.SetOnThreadError([](const absl::Status& st, bool in_place) {
      framework::log::WARN("[http] no new worker:", st,
                           in_place ? "; the request is answered by the listener's thread"
                                    : "; the request waits for a busy worker");
    });
  }

  ~Impl() {
    Stop();
    pool_.Shutdown();
    CloseAll();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    if (kick_fd_ >= 0) close(kick_fd_);
  }

  absl::Status Bind(const std::string& host, int port, int* bound_port) {
    const std::string where = absl::StrCat("listen tcp ", host, ":", port, ": ");
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(),
                         &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in6);
    } else {
      return absl::InvalidArgumentError(where + "lookup " + host + ": no such host");
    }
    if (port < 0 || port > 65535) return absl::InvalidArgumentError(where + "invalid port");
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return absl::InternalError(where + "socket: " + ErrnoText(errno));
    // SO_REUSEADDR only: a second process must not be able to share the port.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int err = errno;
      close(fd);
      // An address this host does not have is told apart: a host without it is not at fault.
      if (err == EADDRNOTAVAIL) return absl::NotFoundError(where + "bind: " + ErrnoText(err));
      return absl::UnavailableError(where + "bind: " + ErrnoText(err));
    }
    if (listen(fd, 1024) != 0) {
      int err = errno;
      close(fd);
      return absl::UnavailableError(where + "listen: " + ErrnoText(err));
    }
    sockaddr_storage got{};
    socklen_t got_len = sizeof(got);
    getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
    *bound_port = PortOf(got);
    listen_fd_ = fd;
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ev.data.fd = kick_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, kick_fd_, &ev);
    ev.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    return absl::OkStatus();
  }

  absl::Status Serve() {
    if (listen_fd_ < 0) return absl::FailedPreconditionError("listener not bound");
    if (!BeginServing()) return absl::OkStatus();
    common::NameThisThread("agent-http-io");
    absl::Status st;
    while (st.ok() && !stopped_.load()) st = Pass(WaitMs());
    EndServing();
    return st;
  }

  // The calling thread becomes the parker; false once stopped. Under the stop lock: a Stop()
  // either comes first (nothing is started) or waits for EndServing().
  bool BeginServing() {
    std::lock_guard<std::mutex> stop_lock(stop_mu_);
    if (listen_fd_ < 0 || stopped_.load()) return false;
    serving_ = true;
    parker_id_ = std::this_thread::get_id();
    return true;
  }

  void EndServing() {
    std::lock_guard<std::mutex> stop_lock(stop_mu_);
    serving_ = false;
    served_.notify_all();
  }

  bool stopped() const { return stopped_.load(); }
  int epoll_fd() const { return epoll_fd_; }

  void Stop() {
    std::unique_lock<std::mutex> stop_lock(stop_mu_);
    if (!stopped_.exchange(true)) {
      uint64_t one = 1;
      if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
    }
    served_.wait(stop_lock, [this] { return !serving_; });
  }

  int connections() const { return open_.load(); }

 private:
  static WireLimits LimitsOf(const ListenerOptions& o) {
    WireLimits limits;
    limits.max_body = o.max_body_bytes;
    return limits;
  }

  // Accepts what the listening socket holds (at most a batch per readiness, so that parked
  // connections get their turn); an error of the socket itself ends serving.
  absl::Status AcceptSome() {
    for (int i = 0; i < kAcceptsPerEvent && !stopped_.load(); ++i) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof(peer);
      int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return absl::OkStatus();
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the waiting peers stay queued; the socket is looked at again
          // shortly, not in a spin.
          PauseAccepts();
          return absl::OkStatus();
        }
        return absl::UnavailableError("accept: " + ErrnoText(errno));
      }
      if (open_.load() >= options_.max_connections) {
        close(fd);
        continue;
      }
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      auto* conn = new Conn(limits_);
      conn->fd = fd;
      conn->remote_ip = AddressText(peer);
      conn->remote_port = PortOf(peer);
      sockaddr_storage local{};
      socklen_t local_len = sizeof(local);
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
      conn->local_ip = AddressText(local);
      conn->local_port = PortOf(local);
      // The first request must be whole within the I/O time-out of the opening.
      conn->request_deadline = SteadyClock::now() + absl::ToChronoNanoseconds(options_.io_timeout);
      open_.fetch_add(1);
      Park(conn, Wait::kRead, Hold::kNone);
    }
    return absl::OkStatus();
  }

  void PauseAccepts() {
    epoll_event ev{};
    ev.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
    accepts_paused_until_ = SteadyClock::now() + kAcceptPause;
  }

  void ResumeAcceptsWhenDue(SteadyTime now) {
    if (accepts_paused_until_ == SteadyTime{} || now < accepts_paused_until_) return;
    accepts_paused_until_ = SteadyTime{};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
  }

  // ---- Moving a connection on (parker and workers).

  enum class Step { kWhole, kFailed, kMore, kNoPlace };

  // Feeds what has arrived to the reader: a whole request, a refused one, a need for more bytes,
  // or a body grown large that must wait for a large-body place.
  Step Advance(Conn* c) {
    while (true) {
      switch (c->reader.state()) {
        case RequestReader::State::kComplete:
          return Step::kWhole;
        case RequestReader::State::kError:
          return Step::kFailed;
        case RequestReader::State::kBody:
          // A client that waits for the interim answer sends its body only after it.
          if (c->reader.request().expect_continue && !c->continue_sent) {
            c->continue_sent = true;
            c->out.append("HTTP/1.1 100 Continue\r\n\r\n");
          }
          if (!c->large && c->reader.request().body.size() >= kLargeBody && !TakeLargePlace(c)) {
            return Step::kNoPlace;
          }
          break;
        case RequestReader::State::kHead:
          break;
      }
      if (c->in.empty()) return Step::kMore;
      const size_t used = c->reader.Feed(c->in);
      c->in.erase(0, used);
      Recharge(c);
      const RequestReader::State now = c->reader.state();
      if (used == 0 && (now == RequestReader::State::kHead || now == RequestReader::State::kBody)) {
        return Step::kMore;  // a part of a line: the rest is awaited
      }
    }
  }

  // A body that grows past kLargeBody needs one of the listener's few large-body places, which
  // bound what large bodies hold in all; a request holding one always reads on (it needs no more
  // room), so they cannot wait for each other. Small requests never wait for them.
  bool TakeLargePlace(Conn* c) {
    int free = free_large_.load();
    do {
      if (free <= 0) return false;
    } while (!free_large_.compare_exchange_weak(free, free - 1));
    c->large = true;
    held_.fetch_sub(static_cast<int64_t>(c->charged));
    c->charged = 0;
    c->reader.ReserveBody();
    return true;
  }

  void GiveLargePlace(Conn* c) {
    if (!c->large) return;
    c->large = false;
    free_large_.fetch_add(1);
    if (waiting_place_.load() > 0) Kick();
  }

  // Counts what a connection holds against the budget for partial requests (a request with a
  // large-body place is bounded by the body cap instead).
  void Recharge(Conn* c) {
    if (c->large) return;
    const size_t now = c->in.size() + c->reader.held();
    if (now == c->charged) return;
    held_.fetch_add(static_cast<int64_t>(now) - static_cast<int64_t>(c->charged));
    const bool freed = now < c->charged;
    c->charged = now;
    if (freed && waiting_room_.load() > 0) Kick();
  }

  bool RoomForPartials() const { return held_.load() < static_cast<int64_t>(small_budget_); }

  // Routes the whole request in the reader and puts its answer in `out` (workers only).
  void Answer(Conn* c) {
    const bool last = ++c->served >= options_.max_requests || stopped_.load();
    const bool keep = engine_.Answer(c->reader.Take(), *c, last, &c->out);
    if (!keep) c->closing = true;
    c->continue_sent = false;
    c->request_deadline = SteadyTime{};
    GiveLargePlace(c);
    Recharge(c);
  }

  enum class Read { kGot, kNone, kEnd };

  Read ReadSome(Conn* c) {
    char chunk[kReadChunk];
    ssize_t n;
    do {
      n = recv(c->fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      c->in.append(chunk, static_cast<size_t>(n));
      Recharge(c);
      return Read::kGot;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kNone;
    c->peer_closed = true;
    return Read::kEnd;
  }

  // Sends what it can of the answer without waiting; false when the connection failed.
  static bool SendSome(Conn* c) {
    while (c->out_sent < c->out.size()) {
      ssize_t n = send(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c->out_sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Moves `c` on as far as it goes without waiting: sends the answer, reads and serves the next
  // requests (a worker) or hands a whole one to the pool (the parker), and parks it where it has
  // to wait for its peer.
  void Drive(Conn* c, bool in_worker) {
    size_t read_now = 0;
    while (true) {
      if (c->out_sent < c->out.size()) {
        if (!SendSome(c)) return Close(c);
        if (c->out_sent < c->out.size()) return Park(c, Wait::kWrite, Hold::kNone);
        c->out_sent = 0;
        c->write_deadline = SteadyTime{};
        if (c->out.capacity() > kReadPerEvent) {
          std::string().swap(c->out);
        } else {
          c->out.clear();
        }
      }
      if (c->closing) {
        shutdown(c->fd, SHUT_WR);
        return Park(c, Wait::kDrain, Hold::kNone);
      }
      switch (Advance(c)) {
        case Step::kWhole:
          if (!in_worker) return Dispatch(c);
          Answer(c);
          continue;
        case Step::kFailed:
          c->out = FailAnswer(c->reader.error_status());
          c->closing = true;
          continue;
        case Step::kNoPlace:
          if (!c->out.empty()) continue;  // the interim answer goes first
          return Park(c, Wait::kRead, Hold::kPlace);
        case Step::kMore:
          break;
      }
      if (!c->out.empty()) continue;  // the interim answer goes first
      if (c->peer_closed) return Close(c);
      if (!c->large && c->charged > kFreeHold && !RoomForPartials()) {
        return Park(c, Wait::kRead, Hold::kRoom);
      }
      if (read_now >= kReadPerEvent) return Park(c, Wait::kRead, Hold::kNone);
      switch (ReadSome(c)) {
        case Read::kGot:
        case Read::kEnd:
          read_now += kReadChunk;
          continue;
        case Read::kNone:
          break;
      }
      // A client that keeps its connection busy usually sends its next request right after the
      // answer: a worker waits a moment for it (when no other connection waits for a worker)
      // rather than hand the connection to the parker and back.
      if (in_worker && !c->RequestUnderWay() && queued_.load() == 0) {
        pollfd p{c->fd, POLLIN, 0};
        if (poll(&p, 1, kLingerMs) > 0) continue;
      }
      return Park(c, Wait::kRead, Hold::kNone);
    }
  }

  // After a closing answer: reads and discards what the peer still sends until it closes, so that
  // closing does not reset the connection before the peer has read the answer.
  void DrainSome(Conn* c) {
    char buf[kReadChunk];
    for (size_t total = 0; total < kReadPerEvent;) {
      ssize_t n = recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return Close(c);
      total += static_cast<size_t>(n);
      c->drained += static_cast<size_t>(n);
      if (c->drained > kMaxDrained) return Close(c);
    }
    Park(c, Wait::kDrain, Hold::kNone);
  }

  void Dispatch(Conn* c) {
    queued_.fetch_add(1);
    pool_.Enqueue([this, c] {
      queued_.fetch_sub(1);
      Drive(c, /*in_worker=*/true);
    });
  }

  // ---- The parker.

  // What a connection parked for reading waits for besides its peer.
  enum class Hold {
    kNone,
    kPlace,  // a large-body place (its bytes may be here already: driven when one is free)
    kRoom,   // room in the budget for partial requests (not armed until there is)
  };

  struct Parked {
    Conn* conn;
    SteadyTime deadline;
    Wait wait;
    Hold hold;
  };

  void Kick() {
    uint64_t one = 1;
    (void)!write(kick_fd_, &one, sizeof(one));
  }

  // Hands `c` to the parker until its peer is ready for `wait` (or, held, until there is a place
  // or room for it), within the deadline that applies.
  void Park(Conn* c, Wait wait, Hold hold) {
    const SteadyTime now = SteadyClock::now();
    SteadyTime deadline;
    switch (wait) {
      case Wait::kRead:
        if (c->RequestUnderWay() || c->served == 0) {
          if (c->request_deadline == SteadyTime{}) {
            c->request_deadline = now + absl::ToChronoNanoseconds(options_.io_timeout);
          }
          deadline = c->request_deadline;
        } else {
          deadline = now + absl::ToChronoNanoseconds(options_.keep_alive);
        }
        break;
      case Wait::kWrite:
        if (c->write_deadline == SteadyTime{}) {
          c->write_deadline = now + absl::ToChronoNanoseconds(options_.io_timeout);
        }
        deadline = c->write_deadline;
        break;
      case Wait::kDrain:
        if (c->drain_deadline == SteadyTime{}) {
          c->drain_deadline = now + absl::ToChronoNanoseconds(options_.keep_alive);
        }
        deadline = c->drain_deadline;
        break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_.load()) return CloseLocked(c);
    // An idle connection keeps no buffers.
    if (wait == Wait::kRead && !c->RequestUnderWay()) {
      std::string().swap(c->in);
      Recharge(c);
    }
    parked_[c->fd] = {c, deadline, wait, hold};
    deadlines_.insert({deadline, c->fd});
    switch (hold) {
      case Hold::kNone:
        Arm(c->fd, wait);
        break;
      case Hold::kPlace:
        waiting_place_fds_.push_back(c->fd);
        waiting_place_.fetch_add(1);
        // A place freed before we counted ourselves in has told nobody.
        if (free_large_.load() > 0) Kick();
        break;
      case Hold::kRoom:
        waiting_room_fds_.push_back(c->fd);
        waiting_room_.fetch_add(1);
        if (RoomForPartials()) Kick();
        break;
    }
    // The parker sleeps until the earliest deadline it knew of; an earlier one must wake it
    // (the parker itself looks again before it sleeps).
    if (deadline < parker_until_) {
      parker_until_ = deadline;
      if (std::this_thread::get_id() != parker_id_) Kick();
    }
  }

  // Takes a parked connection out of the parker's sets (under mu_).
  Conn* UnparkLocked(std::unordered_map<int, Parked>::iterator it) {
    Conn* conn = it->second.conn;
    deadlines_.erase({it->second.deadline, it->first});
    if (it->second.hold == Hold::kPlace) waiting_place_.fetch_sub(1);
    if (it->second.hold == Hold::kRoom) waiting_room_.fetch_sub(1);
    parked_.erase(it);
    return conn;
  }

  // Connections held for a place or for room that can go on now (under mu_): they are driven,
  // since what they wait for may be here already.
  void ReleaseHeldLocked(std::vector<std::pair<Conn*, Wait>>* ready) {
    auto release = [&](std::vector<int>* fds, Hold hold, int limit) {
      size_t i = 0;
      for (; i < fds->size() && limit > 0; ++i) {
        auto it = parked_.find((*fds)[i]);
        if (it == parked_.end() || it->second.hold != hold) continue;  // gone meanwhile
        ready->emplace_back(UnparkLocked(it), Wait::kRead);
        --limit;
      }
      fds->erase(fds->begin(), fds->begin() + static_cast<std::ptrdiff_t>(i));
    };
    // In the order they waited, as many as there are places.
    if (!waiting_place_fds_.empty()) release(&waiting_place_fds_, Hold::kPlace, free_large_.load());
    if (!waiting_room_fds_.empty() && RoomForPartials()) {
      release(&waiting_room_fds_, Hold::kRoom, INT32_MAX);
    }
  }

  void Arm(int fd, Wait wait) {
    epoll_event ev{};
    // Not EPOLLRDHUP with EPOLLOUT: a peer that has sent its end would report it on every arming
    // while its answer waits for room.
    ev.events = (wait == Wait::kWrite ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // How long the parker may sleep: until the earliest deadline or the end of an accept pause
  // (-1: until something happens).
  int WaitMs() {
    std::lock_guard<std::mutex> lock(mu_);
    parker_until_ = SteadyTime::max();
    if (!deadlines_.empty()) parker_until_ = deadlines_.begin()->first;
    SteadyTime until = parker_until_;
    if (accepts_paused_until_ != SteadyTime{}) until = std::min(until, accepts_paused_until_);
    if (until == SteadyTime::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
  }

  // One pass of the parker, which also accepts: waits at most `timeout_ms` for its peers, moves on
  // what is ready, closes what is late. An error is the failure of the listening socket.
  absl::Status Pass(int timeout_ms) {
    epoll_event events[64];
    int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
    if (n < 0 && errno != EINTR) return absl::InternalError("epoll: " + ErrnoText(errno));
    n = std::max(n, 0);
    std::vector<std::pair<Conn*, Wait>> ready;
    bool accept = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const SteadyTime now = SteadyClock::now();
      ResumeAcceptsWhenDue(now);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == kick_fd_) {
          uint64_t count;
          (void)!read(kick_fd_, &count, sizeof(count));
          continue;
        }
        if (events[i].data.fd == listen_fd_) {
          accept = true;
          continue;
        }
        auto it = parked_.find(events[i].data.fd);
        if (it == parked_.end() || it->second.hold != Hold::kNone) continue;  // the stop fd
        // A peer that keeps sending is still held to its deadline.
        const bool late = it->second.deadline <= now;
        const Wait wait = it->second.wait;
        Conn* conn = UnparkLocked(it);
        if (late) {
          CloseLocked(conn);
        } else {
          ready.emplace_back(conn, wait);
        }
      }
      ReleaseHeldLocked(&ready);
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto it = parked_.find(deadlines_.begin()->second);
        if (it == parked_.end()) {
          deadlines_.erase(deadlines_.begin());
          continue;
        }
        CloseLocked(UnparkLocked(it));
      }
    }
    for (auto [conn, wait] : ready) {
      if (wait == Wait::kDrain) {
        DrainSome(conn);
      } else {
        Drive(conn, /*in_worker=*/false);
      }
    }
    if (accept && !stopped_.load()) return AcceptSome();
    return absl::OkStatus();
  }

  void Close(Conn* c) {
    std::lock_guard<std::mutex> lock(mu_);
    CloseLocked(c);
  }

  void CloseLocked(Conn* c) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    held_.fetch_sub(static_cast<int64_t>(c->charged));
    if (c->charged > 0 && waiting_room_.load() > 0) Kick();
    GiveLargePlace(c);
    delete c;
    open_.fetch_sub(1);
  }

  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    while (!parked_.empty()) CloseLocked(UnparkLocked(parked_.begin()));
    waiting_place_fds_.clear();
    waiting_room_fds_.clear();
  }

  const ListenerOptions options_;
  const WireLimits limits_;
  Engine engine_;
  common::WorkerPool pool_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;           // written once by Stop(), never read: wakes the parker for good
  int kick_fd_ = -1;           // makes the parker recompute its wait
  std::thread::id parker_id_;  // the thread in Serve(), set before its loop runs
  SteadyTime accepts_paused_until_{};  // the parker's own: accepts wait for descriptors
  std::atomic<bool> stopped_{false};
  bool serving_ = false;  // guarded by stop_mu_: a thread is in Serve()
  std::condition_variable served_;
  std::atomic<int> open_{0};
  std::atomic<int> queued_{0};         // connections handed to the pool and not yet picked up
  const size_t small_budget_;          // bytes partial requests without a large-body place may hold
  std::atomic<int> free_large_;        // large-body places free
  std::atomic<int64_t> held_{0};       // bytes held by partial requests without a place
  std::atomic<int> waiting_place_{0};  // connections parked for a large-body place
  std::atomic<int> waiting_room_{0};   // connections parked for room in the budget
  std::mutex stop_mu_;
  std::mutex mu_;
  SteadyTime parker_until_ = SteadyTime::max();     // guarded by mu_: the parker's wake-up
  std::unordered_map<int, Parked> parked_;          // guarded by mu_
  std::set<std::pair<SteadyTime, int>> deadlines_;  // guarded by mu_
  std::vector<int> waiting_place_fds_;              // guarded by mu_: in the order they waited
  std::vector<int> waiting_room_fds_;               // guarded by mu_
};

Listener::Listener(const Router* router, ListenerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Listener::~Listener() = default;

absl::Status Listener::Bind(const std::string& host, int port) {
  return impl_->Bind(host, port, &port_);
}

absl::Status Listener::Serve() { return impl_->Serve(); }

absl::Status Listener::ServeAll(const std::vector<Listener*>& listeners) {
  if (listeners.size() == 1) return listeners[0]->Serve();
  // One epoll set over the listeners' own: the thread sleeps until one of them has work or the
  // earliest of their deadlines, then gives each a pass that does not wait.
  const int top = epoll_create1(EPOLL_CLOEXEC);
  if (top < 0) return absl::InternalError("epoll: " + ErrnoText(errno));
  std::vector<Impl*> live;
  for (Listener* l : listeners) {
    if (!l->impl_->BeginServing()) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = l->impl_.get();
    epoll_ctl(top, EPOLL_CTL_ADD, l->impl_->epoll_fd(), &ev);
    live.push_back(l->impl_.get());
  }
  common::NameThisThread("agent-http-io");
  absl::Status st;
  while (st.ok() && !live.empty()) {
    int timeout_ms = -1;
    for (Impl* impl : live) {
      const int t = impl->WaitMs();
      if (t >= 0 && (timeout_ms < 0 || t < timeout_ms)) timeout_ms = t;
    }
    epoll_event events[8];
    if (epoll_wait(top, events, 8, timeout_ms) < 0 && errno != EINTR) {
      st = absl::InternalError("epoll: " + ErrnoText(errno));
      break;
    }
    for (auto it = live.begin(); it != live.end() && st.ok();) {
      if ((*it)->stopped()) {
        epoll_ctl(top, EPOLL_CTL_DEL, (*it)->epoll_fd(), nullptr);
        (*it)->EndServing();
        it = live.erase(it);
        continue;
      }
      st = (*it)->Pass(0);
      ++it;
    }
  }
  for (Impl* impl : live) impl->EndServing();
  close(top);
  return st;
}

void Listener::Stop() { impl_->Stop(); }

int Listener::connections() const { return impl_->connections(); }

}  // namespace agent::http
