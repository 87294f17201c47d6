// SPDX-License-Identifier: Apache-2.0
// One accepted connection of a listener and the steps that move it on: sending its answer,
// reading and framing its requests, refusing what cannot be read, draining after a closing
// answer. The steps never wait for the peer: where they would, they hand the connection back to
// its owner (the listener), which parks it until the peer is ready.
#ifndef AGENT_HTTP_CONNECTION_H_
#define AGENT_HTTP_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "absl/time/time.h"
#include "agent/http/wire.h"

namespace agent::http {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::chrono::steady_clock;

// What the parker waits for on a connection.
enum class Wait {
  kRead,   // the next request, or the rest of the current one
  kWrite,  // room for the rest of an answer
  kDrain,  // the peer's end after a closing answer (what it sends is discarded)
};

// What a connection parked for reading waits for besides its peer.
enum class Hold {
  kNone,
  kPlace,  // a large-body place (its bytes may be here already: driven when one is free)
  kRoom,   // room in the budget for partial requests (not armed until there is)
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

  // By when the peer must be ready for `wait` (from `now`): the request's deadline while one is
  // under way (and for the first), the keep-alive time of an idle connection, the I/O time-out
  // of an answer, the keep-alive time of a drain. Each deadline is set by the first wait for it.
  SteadyTime Deadline(Wait wait, SteadyTime now, absl::Duration io_timeout,
                      absl::Duration keep_alive);
};

// What the steps of a connection need of the listener that owns it.
class ConnectionOwner {
 public:
  // Hands `c` to the parker until its peer is ready for `wait` (or, held, until there is a place
  // or room for it), within the deadline that applies.
  virtual void Park(Conn* c, Wait wait, Hold hold) = 0;
  virtual void Close(Conn* c) = 0;
  // Hands `c`, with a whole request in its reader, to a worker.
  virtual void Dispatch(Conn* c) = 0;
  // Routes the whole request in the reader and puts its answer in `c->out` (workers only).
  virtual void Answer(Conn* c) = 0;
  // The budget for partial requests (see RequestBudget).
  virtual bool TakeLargePlace(Conn* c) = 0;
  virtual void Recharge(Conn* c) = 0;
  virtual bool RoomForPartials() const = 0;
  // True when no other connection waits for a worker.
  virtual bool NoneQueued() const = 0;

 protected:
  ~ConnectionOwner() = default;
};

// Moves `c` on as far as it goes without waiting: sends the answer, reads and serves the next
// requests (a worker) or hands a whole one to a worker (the parker), and parks it where it has to
// wait for its peer.
void Drive(Conn* c, ConnectionOwner& owner, bool in_worker);

// After a closing answer: reads and discards what the peer still sends until it closes, so that
// closing does not reset the connection before the peer has read the answer.
void DrainSome(Conn* c, ConnectionOwner& owner);

}  // namespace agent::http

#endif  // AGENT_HTTP_CONNECTION_H_
