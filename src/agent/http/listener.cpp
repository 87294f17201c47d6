// SPDX-License-Identifier: Apache-2.0
#include "agent/http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/http/budget.h"
#include "agent/http/connection.h"
#include "agent/http/parked.h"
#include "agent/http/responder.h"
#include "agent/http/sockets.h"
#include "agent/http/wire.h"
#include "common/thread_name.h"
#include "common/worker_pool.h"
#include "framework/log/log.h"

namespace agent::http {
namespace {

// Connections accepted per readiness of the listening socket before the parked ones get a turn.
constexpr int kAcceptsPerEvent = 64;
// How long accepting rests when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{50};

WireLimits LimitsOf(const ListenerOptions& o) {
  WireLimits limits;
  limits.max_body = o.max_body_bytes;
  return limits;
}

}  // namespace

class Listener::Impl final : private ConnectionOwner {
  friend class Listener;  // ServeAll() drives the parker's passes

 public:
  Impl(const Router* router, ListenerOptions options)
      : options_(std::move(options)),
        limits_(LimitsOf(options_)),
        responder_(router, options_.local_routers, options_.keep_alive, options_.max_requests),
        pool_(options_.workers, absl::Seconds(30), "agent-http"),
        budget_(options_.max_buffered_bytes, options_.max_body_bytes, [this] { Kick(); }) {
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
    absl::StatusOr<int> fd = ListenOn(host, port);
    if (!fd.ok()) return fd.status();
    *bound_port = LocalEndpoint(*fd).port;
    listen_fd_ = *fd;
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
      Endpoint remote = EndpointOf(peer);
      conn->remote_ip = std::move(remote.ip);
      conn->remote_port = remote.port;
      Endpoint local = LocalEndpoint(fd);
      conn->local_ip = std::move(local.ip);
      conn->local_port = local.port;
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

  // ---- What the steps of a connection ask of it (parker and workers).

  bool TakeLargePlace(Conn* c) override { return budget_.TakeLargePlace(c); }
  void Recharge(Conn* c) override { budget_.Recharge(c); }
  bool RoomForPartials() const override { return budget_.RoomForPartials(); }
  bool NoneQueued() const override { return queued_.load() == 0; }

  void Answer(Conn* c) override {
    const bool last = ++c->served >= options_.max_requests || stopped_.load();
    const bool keep = responder_.Answer(c->reader.Take(), c->remote_ip, c->local_ip, last, &c->out);
    if (!keep) c->closing = true;
    c->continue_sent = false;
    c->request_deadline = SteadyTime{};
    budget_.GiveLargePlace(c);
    budget_.Recharge(c);
  }

  void Dispatch(Conn* c) override {
    queued_.fetch_add(1);
    pool_.Enqueue([this, c] {
      queued_.fetch_sub(1);
      Drive(c, *this, /*in_worker=*/true);
    });
  }

  // ---- The parker.

  void Kick() {
    uint64_t one = 1;
    (void)!write(kick_fd_, &one, sizeof(one));
  }

  void Park(Conn* c, Wait wait, Hold hold) override {
    const SteadyTime deadline =
        c->Deadline(wait, SteadyClock::now(), options_.io_timeout, options_.keep_alive);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_.load()) return CloseLocked(c);
    // An idle connection keeps no buffers.
    if (wait == Wait::kRead && !c->RequestUnderWay()) {
      std::string().swap(c->in);
      budget_.Recharge(c);
    }
    const bool there_already = parked_.Add(c, deadline, wait, hold);
    if (hold == Hold::kNone) {
      Arm(c->fd, wait);
    } else if (there_already) {
      Kick();  // a place freed or room made before it was counted in has told nobody
    }
    // The parker sleeps until the earliest deadline it knew of; an earlier one must wake it
    // (the parker itself looks again before it sleeps).
    if (deadline < parker_until_) {
      parker_until_ = deadline;
      if (std::this_thread::get_id() != parker_id_) Kick();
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
    parker_until_ = parked_.Earliest();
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
        const ParkedSet::Entry* parked = parked_.Armed(events[i].data.fd);
        if (parked == nullptr) continue;  // the stop fd
        // A peer that keeps sending is still held to its deadline.
        const bool late = parked->deadline <= now;
        const Wait wait = parked->wait;
        Conn* conn = parked_.Take(events[i].data.fd);
        if (late) {
          CloseLocked(conn);
        } else {
          ready.emplace_back(conn, wait);
        }
      }
      parked_.TakeReleased(&ready);
      for (Conn* conn : parked_.TakeLate(now)) CloseLocked(conn);
    }
    for (auto [conn, wait] : ready) {
      if (wait == Wait::kDrain) {
        DrainSome(conn, *this);
      } else {
        Drive(conn, *this, /*in_worker=*/false);
      }
    }
    if (accept && !stopped_.load()) return AcceptSome();
    return absl::OkStatus();
  }

  void Close(Conn* c) override {
    std::lock_guard<std::mutex> lock(mu_);
    CloseLocked(c);
  }

  void CloseLocked(Conn* c) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    budget_.Release(c);
    delete c;
    open_.fetch_sub(1);
  }

  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (Conn* conn : parked_.TakeAll()) CloseLocked(conn);
  }

  const ListenerOptions options_;
  const WireLimits limits_;
  Responder responder_;
  common::WorkerPool pool_;
  RequestBudget budget_;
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
  std::atomic<int> queued_{0};  // connections handed to the pool and not yet picked up
  std::mutex stop_mu_;
  std::mutex mu_;
  SteadyTime parker_until_ = SteadyTime::max();  // guarded by mu_: the parker's wake-up
  ParkedSet parked_{budget_};                    // guarded by mu_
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
