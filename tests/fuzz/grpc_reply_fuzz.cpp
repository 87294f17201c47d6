// SPDX-License-Identifier: Apache-2.0
// A server's bytes (frames, the length prefix of the reply, headers and trailers) into the client
// session of a call in hand: reading never crashes, the call always ends with a status once the
// bytes are read and the session is told the connection ended, a reply taken is never over the
// limit, and the same bytes whole or in pieces give the same outcome where the connection holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/grpc/session.h"

namespace {

using agent::rpc::Code;
using agent::rpc::kMaxMessageBytes;
using agent::rpc::Session;
using agent::rpc::Status;

struct Outcome {
  Code code;
  std::string reply;
  bool connection_kept;  // no connection error: the session still reads and writes
};

Outcome Run(const uint8_t* data, size_t size, size_t piece) {
  std::unique_ptr<Session> s = Session::Create();
  if (s == nullptr || !s->Start("127.0.0.1:7000", "/tessel3.Transfer/Update", "fuzz", "request",
                                absl::Seconds(5))) {
    std::abort();
  }
  std::string out;
  s->Output(&out, 1 << 20);
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    if (!s->Receive(data + at, n)) break;
    out.clear();
    if (!s->Output(&out, 1 << 20)) break;
  }
  const bool kept = s->Alive();
  s->ConnectionLost(Status(Code::kUnavailable, "end of input"));
  if (!s->call_done()) std::abort();
  Outcome o{s->status().code, "", kept};
  if (s->status().ok()) {
    o.reply = s->TakeReply();
    if (o.reply.size() > kMaxMessageBytes) std::abort();
  }
  // Whatever happened, the session either takes another call or says it cannot.
  if (s->CanStart() && !s->Start("127.0.0.1:7000", "/x.Y/Z", "fuzz", "", absl::Seconds(1))) {
    std::abort();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the rest arrives in.
  const size_t piece = static_cast<size_t>(data[0] % 32) + 1;
  const Outcome whole = Run(data + 1, size - 1, size);
  const Outcome pieces = Run(data + 1, size - 1, piece);
  // Where the server broke the connection itself, how much of the call was decided before
  // depends on where the reads were cut (a stream reset not yet sent is lost with the
  // connection); otherwise the outcome is the same.
  if (whole.connection_kept && pieces.connection_kept &&
      (whole.code != pieces.code || whole.reply != pieces.reply)) {
    std::abort();
  }
  return 0;
}
