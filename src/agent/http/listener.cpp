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

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace agent::http {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long a worker waits for the next request of a busy connection before parking it.
constexpr int kLingerMs = 2;
// The longest the parker waits while connections are parked: deadlines are met this late at most.
constexpr int64_t kParkerTickMs = 250;
// What the parker reads of a request before handing it to a worker: a request that arrives
// slowly waits in the parker (not in a worker) until its head and a body of up to this size are
// all here, so that slow or stalled clients cannot hold the workers.
constexpr size_t kPrefetchLimit = 65536;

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

// One accepted connection. Bytes read beyond the current request stay in `buffer` for the next.
struct Conn {
  int fd = -1;
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
  std::string buffer;
  size_t offset = 0;
  int served = 0;
  // When part of a request has arrived and the rest is awaited in the parker: by when it must be
  // complete (the I/O time-out from its first bytes). The epoch when no request is under way.
  SteadyTime partial_deadline{};

  bool Buffered() const { return offset < buffer.size(); }
};

// True when `data` (the start of a connection's unread bytes) holds a whole request head and,
// when the head announces a body by length, the whole body, or when it cannot be a request. A head
// that asks for "100 Continue" or announces another transfer coding is whole by itself: the worker
// takes it from there.
bool RequestBuffered(absl::string_view data) {
  // A first line that cannot start a request is answered at once (400, 501 or 505).
  const size_t first_end = data.find('\n');
  if (first_end != absl::string_view::npos &&
      data.substr(0, first_end).find(" HTTP/") == absl::string_view::npos) {
    return true;
  }
  size_t head_end = data.find("\r\n\r\n");
  size_t sep = 4;
  const size_t lf = data.find("\n\n");
  if (lf != absl::string_view::npos && (head_end == absl::string_view::npos || lf < head_end)) {
    head_end = lf;
    sep = 2;
  }
  if (head_end == absl::string_view::npos) return false;
  uint64_t length = 0;
  bool first = true;
  for (absl::string_view line : absl::StrSplit(data.substr(0, head_end), '\n')) {
    if (first) {  // the request line
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == absl::string_view::npos) continue;
    const std::string name =
        absl::AsciiStrToLower(absl::StripAsciiWhitespace(line.substr(0, colon)));
    const absl::string_view value = absl::StripAsciiWhitespace(line.substr(colon + 1));
    if (name == "expect" || name == "transfer-encoding") return true;
    if (name == "content-length" && !absl::SimpleAtoi(value, &length)) return true;
  }
  return data.size() - head_end - sep >= length;
}

// Reads requests from a connection and writes answers to it. Reads come from the connection's
// buffer, refilled from the socket; each wait for the socket is bounded by the I/O time-out.
class ConnStream {
 public:
  ConnStream(Conn* conn, int timeout_ms) : conn_(conn), timeout_ms_(timeout_ms) {}

  // At least one unread byte in the buffer; false at the end of the stream, on an error or a
  // time-out.
  bool Fill() {
    if (conn_->Buffered()) return true;
    // What was written must reach the client before waiting for more from it ("100 Continue").
    if (!out_.empty() && !Flush()) return false;
    if (!Wait(POLLIN)) return false;
    conn_->buffer.resize(16384);
    ssize_t n;
    do {
      n = recv(conn_->fd, conn_->buffer.data(), conn_->buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    conn_->offset = 0;
    if (n <= 0) {
      conn_->buffer.clear();
      return false;
    }
    conn_->buffer.resize(static_cast<size_t>(n));
    return true;
  }

  enum class LineResult { kOk, kTooLong, kFailed };
  // One line without its "\r\n" (or "\n"); at most `max` bytes with the line end.
  LineResult ReadLine(std::string* line, size_t max) {
    line->clear();
    while (true) {
      if (!Fill()) return LineResult::kFailed;
      const char* begin = conn_->buffer.data() + conn_->offset;
      const size_t avail = conn_->buffer.size() - conn_->offset;
      const size_t nl_at = absl::string_view(begin, avail).find('\n');
      const char* nl = nl_at == absl::string_view::npos ? nullptr : begin + nl_at;
      const size_t take = nl != nullptr ? nl_at + 1 : avail;
      if (line->size() + take > max) return LineResult::kTooLong;
      line->append(begin, take);
      conn_->offset += take;
      if (nl != nullptr) {
        line->pop_back();
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return LineResult::kOk;
      }
    }
  }

  // Appends exactly `n` bytes to `out`.
  bool Read(size_t n, std::string* out) {
    while (n > 0) {
      if (!Fill()) return false;
      const size_t take = std::min(n, conn_->buffer.size() - conn_->offset);
      out->append(conn_->buffer.data() + conn_->offset, take);
      conn_->offset += take;
      n -= take;
    }
    return true;
  }

  // Answers are gathered and sent by Flush(), so the header and the body leave in one segment.
  void Write(absl::string_view data) { out_.append(data.data(), data.size()); }

  // Sends what was written; false when the connection failed or timed out.
  bool Flush() {
    size_t sent = 0;
    while (sent < out_.size()) {
      if (!Wait(POLLOUT)) return false;
      ssize_t n = send(conn_->fd, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    out_.clear();
    return true;
  }

 private:
  bool Wait(short events) const {
    pollfd p{conn_->fd, events, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms_);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  Conn* conn_;
  int timeout_ms_;
  std::string out_;
};

// Limits of the request head.
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderLine = 8192;
constexpr int kMaxHeaders = 100;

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

// Whole decimal number without sign; false on anything else or overflow.
bool ParseLength(absl::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// What became of one request on its connection.
enum class After {
  kKeep,        // answered; the connection may carry the next request
  kClose,       // answered (or not answerable); close
  kDrainClose,  // answered while the client may still be sending a refused body
};

// One HTTP/1.x request: read, route, answer.
class Engine {
 public:
  Engine(const Router* router, const ListenerOptions& options)
      : router_(router),
        local_routers_(options.local_routers),
        max_body_(options.max_body_bytes),
        keep_alive_header_(
            absl::StrCat("timeout=", std::max<int64_t>(1, absl::ToInt64Seconds(options.keep_alive)),
                         ", max=", options.max_requests)) {}

  After ServeRequest(ConnStream& s, const Conn& conn, bool last) const {
    std::string line;
    // Blank lines before a request are tolerated (a client's stray line end after a body).
    for (int blank = 0;; ++blank) {
      ConnStream::LineResult got = s.ReadLine(&line, kMaxRequestLine);
      if (got == ConnStream::LineResult::kTooLong) return Fail(s, 414);
      if (got != ConnStream::LineResult::kOk) return After::kClose;
      if (!line.empty()) break;
      if (blank >= 4) return Fail(s, 400);
    }
    std::vector<absl::string_view> parts = absl::StrSplit(line, ' ');
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[1][0] != '/') {
      return Fail(s, 400);
    }
    const bool http11 = parts[2] == "HTTP/1.1";
    if (!http11 && parts[2] != "HTTP/1.0")
      return Fail(s, parts[2].substr(0, 5) == "HTTP/" ? 505 : 400);

    Request req;
    req.method = std::string(parts[0]);
    absl::string_view target = parts[1];
    size_t q = target.find('?');
    req.path = Decode(target.substr(0, q), false);
    if (q != absl::string_view::npos) {
      req.query = std::string(target.substr(q + 1));
      ParseQuery(req.query, &req.params);
    }
    req.remote_addr = conn.remote_ip;
    req.local_addr = conn.local_ip;

    std::string connection, content_length, transfer_encoding, expect;
    bool has_length = false;
    for (int n = 0;; ++n) {
      ConnStream::LineResult got = s.ReadLine(&line, kMaxHeaderLine);
      if (got == ConnStream::LineResult::kTooLong) return Fail(s, 431);
      if (got != ConnStream::LineResult::kOk) return After::kClose;
      if (line.empty()) break;
      if (n >= kMaxHeaders) return Fail(s, 431);
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return Fail(s, 400);
      absl::string_view name(line.data(), colon);
      absl::string_view value = absl::StripAsciiWhitespace(
          absl::string_view(line.data() + colon + 1, line.size() - colon - 1));
      if (absl::EqualsIgnoreCase(name, "Connection")) {
        connection = std::string(value);
      } else if (absl::EqualsIgnoreCase(name, "Content-Length")) {
        // Two different lengths leave the body's end unknown.
        if (has_length && content_length != value) return Fail(s, 400);
        content_length = std::string(value);
        has_length = true;
      } else if (absl::EqualsIgnoreCase(name, "Transfer-Encoding")) {
        transfer_encoding = std::string(value);
      } else if (absl::EqualsIgnoreCase(name, "Expect")) {
        expect = std::string(value);
      }
    }
    bool keep = http11 ? !absl::EqualsIgnoreCase(connection, "close")
                       : absl::EqualsIgnoreCase(connection, "keep-alive");
    keep = keep && !last;

    bool refused_body = false;
    if (!transfer_encoding.empty()) {
      if (!absl::EqualsIgnoreCase(transfer_encoding, "chunked")) return Fail(s, 501);
      ContinueIfAsked(s, expect);
      switch (ReadChunked(s, &req.body)) {
        case BodyRead::kOk:
          break;
        case BodyRead::kTooLarge:
          req.body.clear();
          req.body_status = absl::ResourceExhaustedError("request body too large");
          refused_body = true;
          break;
        case BodyRead::kMalformed:
          return Fail(s, 400);
        case BodyRead::kFailed:
          return After::kClose;
      }
    } else if (has_length) {
      uint64_t length = 0;
      if (!ParseLength(content_length, &length)) return Fail(s, 400);
      if (length > max_body_) {
        req.body_status = absl::ResourceExhaustedError("request body too large");
        refused_body = true;
      } else if (length > 0) {
        ContinueIfAsked(s, expect);
        req.body.reserve(length);
        if (!s.Read(length, &req.body)) return After::kClose;
      }
    }

    Response res = RouterFor(conn).Serve(req);
    const bool close = refused_body || !keep;
    std::string head = absl::StrCat("HTTP/1.1 ", res.status, " ", Reason(res.status), "\r\n");
    for (const auto& [k, v] : res.headers) absl::StrAppend(&head, k, ": ", v, "\r\n");
    if (!res.content_type.empty())
      absl::StrAppend(&head, "Content-Type: ", res.content_type, "\r\n");
    absl::StrAppend(&head, "Content-Length: ", res.body.size(), "\r\n");
    absl::StrAppend(
        &head,
        close ? "Connection: close\r\n" : absl::StrCat("Keep-Alive: ", keep_alive_header_, "\r\n"),
        "\r\n");
    s.Write(head);
    s.Write(res.body);
    if (refused_body) return After::kDrainClose;
    return close ? After::kClose : After::kKeep;
  }

 private:
  enum class BodyRead { kOk, kTooLarge, kMalformed, kFailed };

  BodyRead ReadChunked(ConnStream& s, std::string* body) const {
    std::string line;
    while (true) {
      if (s.ReadLine(&line, kMaxHeaderLine) != ConnStream::LineResult::kOk) {
        return BodyRead::kFailed;
      }
      absl::string_view size_text = line;
      size_text = size_text.substr(0, size_text.find(';'));  // chunk extensions are ignored
      while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) {
        size_text.remove_suffix(1);
      }
      if (size_text.empty() || size_text.size() > 15) return BodyRead::kMalformed;
      uint64_t size = 0;
      for (char c : size_text) {
        int d = HexDigit(c);
        if (d < 0) return BodyRead::kMalformed;
        size = size * 16 + static_cast<uint64_t>(d);
      }
      if (size == 0) break;
      if (body->size() + size > max_body_) return BodyRead::kTooLarge;
      if (!s.Read(size, body)) return BodyRead::kFailed;
      if (s.ReadLine(&line, 2) != ConnStream::LineResult::kOk) return BodyRead::kFailed;
      if (!line.empty()) return BodyRead::kMalformed;
    }
    // Trailer fields, if any, up to the empty line.
    for (int n = 0;; ++n) {
      if (s.ReadLine(&line, kMaxHeaderLine) != ConnStream::LineResult::kOk) {
        return BodyRead::kFailed;
      }
      if (line.empty()) return BodyRead::kOk;
      if (n >= kMaxHeaders) return BodyRead::kMalformed;
    }
  }

  static void ContinueIfAsked(ConnStream& s, const std::string& expect) {
    if (absl::EqualsIgnoreCase(expect, "100-continue")) s.Write("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // A request that cannot be read further: a short answer, then the connection ends.
  static After Fail(ConnStream& s, int status) {
    std::string text = Reason(status);
    s.Write(absl::StrCat("HTTP/1.1 ", status, " ", text, "\r\nContent-Type: ", kTextType,
                         "\r\nContent-Length: ", text.size(), "\r\nConnection: close\r\n\r\n",
                         text));
    return After::kClose;
  }

  const Router& RouterFor(const Conn& conn) const {
    for (const auto& [ip, router] : local_routers_) {
      if (ip == conn.local_ip) return *router;
    }
    return *router_;
  }

  const Router* router_;
  const std::vector<std::pair<std::string, const Router*>> local_routers_;
  const size_t max_body_;
  const std::string keep_alive_header_;
};

// A fixed set of worker threads taking tasks in arrival order.
class WorkerPool {
 public:
  explicit WorkerPool(int n) : size_(n) {}
  ~WorkerPool() { Shutdown(); }

  // Starts the threads (once): a listener that never serves costs none.
  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_ || !threads_.empty()) return;
    for (int i = 0; i < size_; ++i) threads_.emplace_back([this] { Run(); });
  }

  void Enqueue(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

class Listener::Impl {
 public:
  Impl(const Router* router, ListenerOptions options)
      : options_(std::move(options)), engine_(router, options_), pool_(options_.workers) {}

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
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return absl::InternalError(where + "socket: " + ErrnoText(errno));
    // SO_REUSEADDR only: a second process must not be able to share the port.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int err = errno;
      close(fd);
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
    return absl::OkStatus();
  }

  absl::Status Serve() {
    if (listen_fd_ < 0) return absl::FailedPreconditionError("listener not bound");
    {
      // Under the stop lock: a Stop() either comes first (nothing is started) or finds the parker
      // to join.
      std::lock_guard<std::mutex> stop_lock(stop_mu_);
      if (stopped_.load()) return absl::OkStatus();
      pool_.Start();
      parker_ = std::thread([this] { ParkLoop(); });
    }
    absl::Status result = AcceptLoop();
    return result;
  }

  void Stop() {
    std::lock_guard<std::mutex> stop_lock(stop_mu_);
    if (stopped_.exchange(true)) return;
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
    if (parker_.joinable()) parker_.join();
  }

  int connections() const { return open_.load(); }

 private:
  absl::Status AcceptLoop() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stopped_.load()) {
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return absl::InternalError("accept: " + ErrnoText(errno));
      }
      if (stopped_.load() || (fds[1].revents & POLLIN) != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof(peer);
      int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the waiting peer stays queued; try again shortly, not in a spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return absl::UnavailableError("accept: " + ErrnoText(errno));
      }
      if (open_.load() >= options_.max_connections) {
        close(fd);
        continue;
      }
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      auto* conn = new Conn;
      conn->fd = fd;
      conn->remote_ip = AddressText(peer);
      conn->remote_port = PortOf(peer);
      sockaddr_storage local{};
      socklen_t local_len = sizeof(local);
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
      conn->local_ip = AddressText(local);
      conn->local_port = PortOf(local);
      open_.fetch_add(1);
      Park(conn, options_.io_timeout);
    }
    return absl::OkStatus();
  }

  // Waits (without a thread) for the next request of `conn`, or closes it after `idle`.
  void Park(Conn* conn, absl::Duration idle) {
    ParkUntil(conn, std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(idle));
  }

  // Reads what `conn` has sent without waiting. True when the request can go to a worker: it is
  // all here (or as much as the parker reads of it), or the connection ended or failed (the
  // worker then serves what is whole and closes).
  static bool Prefetch(Conn* conn) {
    if (conn->offset > 0) {
      conn->buffer.erase(0, conn->offset);
      conn->offset = 0;
    }
    char chunk[16384];
    while (conn->buffer.size() < kPrefetchLimit) {
      const size_t want = std::min(sizeof(chunk), kPrefetchLimit - conn->buffer.size());
      ssize_t n = recv(conn->fd, chunk, want, MSG_DONTWAIT);
      if (n > 0) {
        conn->buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return true;
    }
    return conn->buffer.size() >= kPrefetchLimit || RequestBuffered(conn->buffer);
  }

  void ParkUntil(Conn* conn, SteadyTime deadline) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_.load()) {
      CloseLocked(conn);
      return;
    }
    // An idle connection keeps no read buffer.
    if (!conn->Buffered()) {
      std::string().swap(conn->buffer);
      conn->offset = 0;
    }
    // The parker looks at deadlines at least every kParkerTickMs while any exist; only one that
    // waits without a bound must be told of a new deadline.
    const bool wake_parker = parker_unbounded_;
    parker_unbounded_ = false;
    parked_[conn->fd] = {conn, deadline};
    deadlines_.insert({deadline, conn->fd});
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = conn->fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn->fd, &ev) != 0) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn->fd, &ev);
    }
    if (wake_parker) {
      uint64_t one = 1;
      (void)!write(kick_fd_, &one, sizeof(one));
    }
  }

  void ParkLoop() {
    epoll_event events[64];
    while (!stopped_.load()) {
      int timeout_ms = -1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!deadlines_.empty()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadlines_.begin()->first - std::chrono::steady_clock::now());
          timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, kParkerTickMs));
        }
        parker_unbounded_ = timeout_ms < 0;
      }
      int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
      if (n < 0 && errno != EINTR) break;
      std::vector<Conn*> ready;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == kick_fd_) {
            uint64_t count;
            (void)!read(kick_fd_, &count, sizeof(count));
            continue;
          }
          auto it = parked_.find(events[i].data.fd);
          if (it == parked_.end()) continue;  // the stop descriptor
          deadlines_.erase({it->second.deadline, it->first});
          ready.push_back(it->second.conn);
          parked_.erase(it);
        }
        const SteadyTime now = std::chrono::steady_clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
          int fd = deadlines_.begin()->second;
          deadlines_.erase(deadlines_.begin());
          auto it = parked_.find(fd);
          if (it == parked_.end()) continue;
          Conn* conn = it->second.conn;
          parked_.erase(it);
          CloseLocked(conn);
        }
      }
      for (Conn* conn : ready) {
        if (Prefetch(conn)) {
          conn->partial_deadline = SteadyTime{};
          Dispatch(conn);
          continue;
        }
        // Part of a request: the rest is awaited here, within the I/O time-out of its start.
        if (conn->partial_deadline == SteadyTime{}) {
          conn->partial_deadline =
              std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(options_.io_timeout);
        }
        ParkUntil(conn, conn->partial_deadline);
      }
    }
  }

  void Dispatch(Conn* conn) {
    queued_.fetch_add(1);
    pool_.Enqueue([this, conn] {
      queued_.fetch_sub(1);
      ServeOne(conn);
    });
  }

  // Serves requests of one connection while they keep coming; parks it when it falls idle.
  void ServeOne(Conn* conn) {
    const int io_ms = static_cast<int>(absl::ToInt64Milliseconds(options_.io_timeout));
    while (true) {
      ConnStream strm(conn, io_ms);
      const bool last = conn->served + 1 >= options_.max_requests || stopped_.load();
      After after = engine_.ServeRequest(strm, *conn, last);
      const bool sent = strm.Flush();
      ++conn->served;
      if (after == After::kDrainClose && sent) Drain(conn->fd);
      if (after != After::kKeep || !sent || stopped_.load()) {
        std::lock_guard<std::mutex> lock(mu_);
        CloseLocked(conn);
        return;
      }
      if (conn->Buffered()) continue;  // the next request is already here
      // A client that keeps its connection busy usually sends its next request right after
      // the answer: wait a moment for it (when no other connection waits for a worker) rather
      // than hand the connection to the parker and back.
      if (queued_.load() == 0) {
        pollfd p{conn->fd, POLLIN, 0};
        if (poll(&p, 1, kLingerMs) > 0 && (p.revents & POLLIN) != 0) continue;
      }
      Park(conn, options_.keep_alive);
      return;
    }
  }

  // After a reply to a request whose body was refused: tell the client the answer is complete
  // and read what it is still sending, so that closing does not reset the connection before
  // the client has read the answer. Bounded by the keep-alive time-out.
  void Drain(int fd) {
    shutdown(fd, SHUT_WR);
    const SteadyTime end =
        std::chrono::steady_clock::now() + absl::ToChronoMilliseconds(options_.keep_alive);
    char buf[65536];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      if (::read(fd, buf, sizeof(buf)) <= 0) return;
    }
  }

  void CloseLocked(Conn* conn) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
    close(conn->fd);
    delete conn;
    open_.fetch_sub(1);
  }

  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [fd, parked] : parked_) CloseLocked(parked.conn);
    parked_.clear();
    deadlines_.clear();
  }

  struct Parked {
    Conn* conn;
    SteadyTime deadline;
  };

  const ListenerOptions options_;
  Engine engine_;
  WorkerPool pool_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // written once by Stop(), never read: wakes both loops for good
  int kick_fd_ = -1;  // makes the parker recompute its wait
  std::thread parker_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> open_{0};
  std::atomic<int> queued_{0};     // connections handed to the pool and not yet picked up
  bool parker_unbounded_ = false;  // guarded by mu_: the parker waits for events only
  std::mutex stop_mu_;
  std::mutex mu_;
  std::unordered_map<int, Parked> parked_;          // guarded by mu_
  std::set<std::pair<SteadyTime, int>> deadlines_;  // guarded by mu_
};

Listener::Listener(const Router* router, ListenerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Listener::~Listener() = default;

absl::Status Listener::Bind(const std::string& host, int port) {
  return impl_->Bind(host, port, &port_);
}

absl::Status Listener::Serve() { return impl_->Serve(); }

void Listener::Stop() { impl_->Stop(); }

int Listener::connections() const { return impl_->connections(); }

}  // namespace agent::http
