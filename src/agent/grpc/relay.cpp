// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/relay.h"

#include "absl/strings/str_format.h"
#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/upstream.h"
#include "common/json.h"
#include "common/uuid.h"
#include "framework/log/log.h"
#include "proto/tessel3.pb.h"

namespace agent::rpc {

namespace log = framework::log;

// What differs between the main and the gray relay.
struct Upstream::Relay {
  const char* tag;  // "[grpc][ThirdPartUpdate]" or "[grpc][ThirdPartGaryUpload]"
  // Selects the address source, the result's key names, and whether results carry a RetCode.
  bool gray;
  // These refer to the Upstream's own counters, so updates through a const Relay land there
  // directly.
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& current_latency;
  std::atomic<int64_t>& max_latency;
  std::atomic<int64_t>& invalid_points;
};

// Sends one request over a channel opened for it and reports the outcome twice: as a status, and
// as a map of details that is filled in on failure too. The steps run in order of their RetCode
// values, from 110104 for an empty request to 110109 for one whose records were all rejected, and
// the first that fails ends the call.
std::pair<absl::Status, ResultMap> Upstream::RunRelay(const Relay& relay,
                                                      tessel3::TransferRequest& req, int retry) {
  const int64_t n = req.metricvalues_size();
  ResultMap result;
  result["Total"] = n;
  if (relay.gray) {
    result["Invalid"] = int64_t{0};
    result["SessionID"] = req.sessionid();
  } else {
    result["Valid"] = int64_t{0};
    result["SessionId"] = req.sessionid();
  }
  // Returns a copy of the map as filled so far, so entries such as Invalid must be set before this
  // is called.
  auto fail = [&](int64_t code, const std::string& message) {
    result["Message"] = message;
    if (!relay.gray) result["RetCode"] = code;
    return std::make_pair(absl::UnavailableError(message), result);
  };
  // An empty request is not an error for either relay and is answered before any address lookup;
  // the main one still explains itself with a RetCode.
  if (n == 0) {
    if (relay.gray) return std::make_pair(absl::OkStatus(), result);
    result["Message"] = std::string("empty point");
    result["RetCode"] = int64_t{110104};
    return std::make_pair(absl::OkStatus(), result);
  }

  std::shared_ptr<const config::GlobalConfig> cfg = config::Config();
  absl::StatusOr<std::string> addr = relay.gray ? NameServiceAddr("transfergray") : TransferAddr();
  if (!addr.ok()) {
    // Does not go through fail() because here the status text and the Message differ.
    if (relay.gray) {
      log::ERROR("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed:",
                 addr.status().message());
      result["Message"] = std::string("get transfer addr from zk failed");
      return std::make_pair(absl::UnavailableError("get UpdateGary addr from zk failed"), result);
    }
    log::ERROR("[grpc][ThirdPartUpdate] get transfer addr from zk failed:",
               addr.status().message());
    return fail(110105, "get transfer addr from zk failed");
  }
  absl::StatusOr<std::shared_ptr<Channel>> channel = OpenOneShot(relay.tag, *addr);
  if (!channel.ok()) return fail(110106, std::string(channel.status().message()));
  const absl::Duration deadline = DeadlineIn(cfg->transfer().Timeout);
  // Missing fields are filled in the caller's own request, so a second call with the same object
  // keeps the session id made here.
  if (req.ip().empty()) req.set_ip(cfg->Ip);
  if (req.sessionid().empty()) req.set_sessionid(common::NewUuid());
  if (req.token().empty()) {
    log::ERRORF("%s Third part request token is empty", relay.tag);
    return fail(110107, "Third part request token is empty");
  }
  // The retry number only limits logging: the body is written for attempt 0 alone, and its text is
  // built only when info logging is on.
  if (retry == 0 && log::IsEnabled(log::Level::kInfo)) {
    log::INFOF("%s request to transfer: %s,body: %s", relay.tag, *addr, TextWithoutToken(req));
  }
  tessel3::TransferResponse resp;
  Status st = (*channel)->Call(tessel3::kUpdateMethod, req, &resp, deadline);
  if (!st.ok()) return fail(110108, std::string(SendFailed(relay.tag, *addr, st).message()));
  relay.success.fetch_add(n);
  relay.current_latency.store(resp.latency());
  stats::RaiseMax(relay.max_latency, resp.latency());
  log::INFOF("%s response from transfer: %s,body: %s", relay.tag, *addr, ResponseCopy(resp));
  const int64_t invalid = resp.invalid();
  // A reply without rejected records leaves the invalid_points counter at its earlier value.
  if (invalid < 1) {
    result["Valid"] = n;
  } else if (invalid == n) {
    // Stored, not added: the counter shows the latest reply with rejects, not a running sum.
    relay.invalid_points.store(invalid);
    result["Invalid"] = invalid;
    // The main relay counts the request's records, the gray one the reply's total.
    int64_t total = relay.gray ? resp.total() : n;
    std::string message = absl::StrFormat("points total:%d,invalid num:%d", total, invalid);
    // The server answered, yet a request with every record rejected is reported as unavailable,
    // like a failed send.
    return fail(110109, message);
  } else {
    // Partial rejection counts as success with a Message: of 10 records with 3 invalid, Valid is 7
    // and Invalid is 3.
    relay.invalid_points.store(invalid);
    result["Valid"] = n - invalid;
    result["Invalid"] = invalid;
    result["Message"] = absl::StrFormat("points total:%d,invalid num:%d", resp.total(), invalid);
  }
  return std::make_pair(absl::OkStatus(), result);
}

// Integers are written as JSON numbers and the rest as strings; a value type other than these two
// would make std::get throw.
std::string ResultMapJson(const ResultMap& m) {
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : m) {
    w.Key(key);
    if (const int64_t* i = std::get_if<int64_t>(&value)) {
      w.Int(*i);
    } else {
      w.String(std::get<std::string>(value));
    }
  }
  w.EndObject();
  return w.Take();
}

// The initializers are matched to Relay's fields by position. The four counters share one type, so
// swapping two would compile and silently count in the wrong place.
std::pair<absl::Status, ResultMap> Upstream::ThirdPartUpload(tessel3::TransferRequest& req,
                                                             int retry) {
  const Relay relay{"[grpc][ThirdPartUpdate]",     false,
                    counters_.ThirdPartSuccessNum, counters_.ThirdPartCurrentLatency,
                    counters_.ThirdPartMaxLatency, counters_.ThirdPartInvalidPoints};
  return RunRelay(relay, req, retry);
}

std::pair<absl::Status, ResultMap> Upstream::ThirdPartGaryUpload(tessel3::TransferRequest& req,
                                                                 int retry) {
  const Relay relay{"[grpc][ThirdPartGaryUpload]",     true,
                    counters_.ThirdPartGraySuccessNum, counters_.ThirdPartGrayCurrentLatency,
                    counters_.ThirdPartGrayMaxLatency, counters_.ThirdPartGrayInvalidPoints};
  return RunRelay(relay, req, retry);
}

}  // namespace agent::rpc
