// SPDX-License-Identifier: Apache-2.0
#include "agent/http/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "agent/http/response_writer.h"

namespace agent::http {
namespace {

// How long a worker waits for the next request of a busy connection before parking it.
constexpr int kLingerMs = 2;
// What the parker reads from one connection per readiness event, so that one fast sender
// cannot keep the others waiting.
constexpr size_t kReadPerEvent = 262144;
constexpr size_t kReadChunk = 16384;
// A body that grows past this needs a large-body place (see RequestBudget::TakeLargePlace).
constexpr size_t kLargeBody = 65536;
// A connection that holds no more than this of a partial request reads on whatever the budget:
// small requests never wait for large ones (and what they hold is bounded by their number).
constexpr size_t kFreeHold = 16384;
// What a refused peer may still send before the connection is closed on it.
constexpr size_t kMaxDrained = size_t{16} << 20;

// What Advance() found.
enum class Framed { kWhole, kFailed, kMore, kNoPlace };

// Feeds what has arrived to the reader: a whole request, a refused one, a need for more bytes,
// or a body grown large that must wait for a large-body place.
Framed Advance(Conn* c, ConnectionOwner& owner) {
  while (true) {
    switch (c->reader.state()) {
      case RequestReader::State::kComplete:
        return Framed::kWhole;
      case RequestReader::State::kError:
        return Framed::kFailed;
      case RequestReader::State::kBody:
        // A client that waits for the interim answer sends its body only after it.
        if (c->reader.request().expect_continue && !c->continue_sent) {
          c->continue_sent = true;
          c->out.append(kContinueAnswer);
        }
        if (!c->large && c->reader.request().body.size() >= kLargeBody &&
            !owner.TakeLargePlace(c)) {
          return Framed::kNoPlace;
        }
        break;
      case RequestReader::State::kHead:
        break;
    }
    if (c->in.empty()) return Framed::kMore;
    const size_t used = c->reader.Feed(c->in);
    c->in.erase(0, used);
    owner.Recharge(c);
    const RequestReader::State now = c->reader.state();
    if (used == 0 && (now == RequestReader::State::kHead || now == RequestReader::State::kBody)) {
      return Framed::kMore;  // a part of a line: the rest is awaited
    }
  }
}

enum class Read { kGot, kNone, kEnd };

Read ReadSome(Conn* c, ConnectionOwner& owner) {
  char chunk[kReadChunk];
  ssize_t n;
  do {
    n = recv(c->fd, chunk, sizeof(chunk), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    c->in.append(chunk, static_cast<size_t>(n));
    owner.Recharge(c);
    return Read::kGot;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kNone;
  c->peer_closed = true;
  return Read::kEnd;
}

// Sends what it can of the answer without waiting; false when the connection failed.
bool SendSome(Conn* c) {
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

// Where a step of Drive() leaves the connection.
enum class Then {
  kOn,        // to the next step of this turn
  kAgain,     // to the first step of a new turn
  kHandedOn,  // parked, dispatched or closed: no longer the caller's
};

// The steps of one turn of Drive(), in order.
class Turn {
 public:
  Turn(Conn* c, ConnectionOwner& owner, bool in_worker)
      : c_(c), owner_(owner), in_worker_(in_worker) {}

  // Sends what is left of the answer; parks the connection when the peer takes no more.
  Then SendAnswer() {
    if (c_->out_sent >= c_->out.size()) return Then::kOn;
    if (!SendSome(c_)) return Close();
    if (c_->out_sent < c_->out.size()) return Park(Wait::kWrite, Hold::kNone);
    c_->out_sent = 0;
    c_->write_deadline = SteadyTime{};
    if (c_->out.capacity() > kReadPerEvent) {
      std::string().swap(c_->out);
    } else {
      c_->out.clear();
    }
    return Then::kOn;
  }

  // After a closing answer (sent whole): ends the sending side and waits for the peer's end.
  Then EndAfterClosingAnswer() {
    if (!c_->closing) return Then::kOn;
    shutdown(c_->fd, SHUT_WR);
    return Park(Wait::kDrain, Hold::kNone);
  }

  // Frames what has arrived: a whole request is served (a worker) or dispatched (the parker), a
  // refused one answered; an interim answer is sent before anything else.
  Then TakeRequest() {
    switch (Advance(c_, owner_)) {
      case Framed::kWhole:
        if (!in_worker_) {
          owner_.Dispatch(c_);
          return Then::kHandedOn;
        }
        owner_.Answer(c_);
        return Then::kAgain;
      case Framed::kFailed:
        c_->out = RefusalAnswer(c_->reader.error_status());
        c_->closing = true;
        return Then::kAgain;
      case Framed::kNoPlace:
        if (!c_->out.empty()) return Then::kAgain;  // the interim answer goes first
        return Park(Wait::kRead, Hold::kPlace);
      case Framed::kMore:
        break;
    }
    if (!c_->out.empty()) return Then::kAgain;  // the interim answer goes first
    return Then::kOn;
  }

  // Reads more of the peer's bytes, unless the peer has ended, the budget has no room for what
  // the connection would hold, or it has had its share of this turn of the parker.
  Then ReadMore() {
    if (c_->peer_closed) return Close();
    if (!c_->large && c_->charged > kFreeHold && !owner_.RoomForPartials()) {
      return Park(Wait::kRead, Hold::kRoom);
    }
    if (read_now_ >= kReadPerEvent) return Park(Wait::kRead, Hold::kNone);
    switch (ReadSome(c_, owner_)) {
      case Read::kGot:
      case Read::kEnd:
        read_now_ += kReadChunk;
        return Then::kAgain;
      case Read::kNone:
        break;
    }
    return Then::kOn;
  }

  // Nothing more has arrived. A client that keeps its connection busy usually sends its next
  // request right after the answer: a worker waits a moment for it (when no other connection
  // waits for a worker) rather than hand the connection to the parker and back.
  Then AwaitPeer() {
    if (in_worker_ && !c_->RequestUnderWay() && owner_.NoneQueued()) {
      pollfd p{c_->fd, POLLIN, 0};
      if (poll(&p, 1, kLingerMs) > 0) return Then::kAgain;
    }
    return Park(Wait::kRead, Hold::kNone);
  }

 private:
  Then Park(Wait wait, Hold hold) {
    owner_.Park(c_, wait, hold);
    return Then::kHandedOn;
  }
  Then Close() {
    owner_.Close(c_);
    return Then::kHandedOn;
  }

  Conn* const c_;
  ConnectionOwner& owner_;
  const bool in_worker_;
  size_t read_now_ = 0;  // bytes read in this call of Drive(), by chunks
};

}  // namespace

SteadyTime Conn::Deadline(Wait wait, SteadyTime now, absl::Duration io_timeout,
                          absl::Duration keep_alive) {
  switch (wait) {
    case Wait::kRead:
      if (RequestUnderWay() || served == 0) {
        if (request_deadline == SteadyTime{}) {
          request_deadline = now + absl::ToChronoNanoseconds(io_timeout);
        }
        return request_deadline;
      }
      return now + absl::ToChronoNanoseconds(keep_alive);
    case Wait::kWrite:
      if (write_deadline == SteadyTime{}) {
        write_deadline = now + absl::ToChronoNanoseconds(io_timeout);
      }
      return write_deadline;
    case Wait::kDrain:
      if (drain_deadline == SteadyTime{}) {
        drain_deadline = now + absl::ToChronoNanoseconds(keep_alive);
      }
      return drain_deadline;
  }
  return now;
}

void Drive(Conn* c, ConnectionOwner& owner, bool in_worker) {
  Turn turn(c, owner, in_worker);
  while (true) {
    Then then = turn.SendAnswer();
    if (then == Then::kOn) then = turn.EndAfterClosingAnswer();
    if (then == Then::kOn) then = turn.TakeRequest();
    if (then == Then::kOn) then = turn.ReadMore();
    if (then == Then::kOn) then = turn.AwaitPeer();
    if (then == Then::kHandedOn) return;
  }
}

void DrainSome(Conn* c, ConnectionOwner& owner) {
  char buf[kReadChunk];
  for (size_t total = 0; total < kReadPerEvent;) {
    ssize_t n = recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return owner.Close(c);
    total += static_cast<size_t>(n);
    c->drained += static_cast<size_t>(n);
    if (c->drained > kMaxDrained) return owner.Close(c);
  }
  owner.Park(c, Wait::kDrain, Hold::kNone);
}

}  // namespace agent::http
