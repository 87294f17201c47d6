// SPDX-License-Identifier: Apache-2.0
#include "agent/http/push.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <semaphore>
#include <span>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/grpc/relay.h"
#include "agent/grpc/upstream.h"
#include "common/json_read.h"
#include "framework/log/log.h"
#include "google/protobuf/arena.h"
#include "re2/re2.h"
#include "simdjson.h"

namespace agent::http {

namespace {

namespace log = framework::log;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Bodies up to this size are parsed by one parser per handler thread, whose buffers then stay
// this small; a larger body gets a parser of its own, freed with it.
constexpr size_t kSmallBody = 65536;
// Large bodies parsed at once: each takes about ten times its size while parsed (an 8 MiB
// array of small numbers: its padded copy, the structural index and the tape).
constexpr std::ptrdiff_t kLargeParses = 1;

std::counting_semaphore<kLargeParses>& LargeParses() {
  static auto* slots = new std::counting_semaphore<kLargeParses>(kLargeParses);
  return *slots;
}

// A parsed body; its elements live as long as it does.
class Doc {
 public:
  Doc() = default;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc() {
    own_.reset();
    if (slot_) LargeParses().release();
  }

  absl::StatusOr<element> Parse(std::string_view body) {
    simdjson::dom::parser* parser = nullptr;
    if (body.size() <= kSmallBody) {
      thread_local simdjson::dom::parser small;
      parser = &small;
    } else {
      LargeParses().acquire();
      slot_ = true;
      own_ = std::make_unique<simdjson::dom::parser>();
      parser = own_.get();
    }
    element root;
    // Plain-digit values beyond 64 bits and a "-0" read as the numbers they are.
    simdjson::error_code err = record::ParseJsonNumbersWidened(*parser, body, &root);
    if (err != simdjson::SUCCESS) {
      return absl::InvalidArgumentError(absl::StrCat("json: ", simdjson::error_message(err)));
    }
    return root;
  }

 private:
  std::unique_ptr<simdjson::dom::parser> own_;
  bool slot_ = false;
};

absl::Status KindError(element e, std::string_view field, std::string_view want) {
  return common::json::TypeError(e, field, want);
}

absl::Status Text(element e, std::string_view field, std::string* out) {
  if (e.type() == element_type::NULL_VALUE) return absl::OkStatus();
  if (e.type() != element_type::STRING) return KindError(e, field, "string");
  *out = std::string(std::string_view(e));
  return absl::OkStatus();
}

absl::Status Int(element e, std::string_view field, int64_t* out) {
  if (e.type() == element_type::NULL_VALUE) return absl::OkStatus();
  if (e.type() == element_type::INT64) {
    *out = int64_t(e);
    return absl::OkStatus();
  }
  return KindError(e, field, "int64");
}

absl::Status Object(element e, std::string_view name) {
  if (e.type() != element_type::OBJECT) return KindError(e, name, "object");
  return absl::OkStatus();
}

// Hands each member of the object `e` named in `names` (without regard to case) to `member` with
// the index of its name; null is an object without members; the first error ends the walk.
absl::Status ForEachMember(element e, std::string_view type,
                           std::span<const std::string_view> names,
                           const std::function<absl::Status(int, element)>& member) {
  if (e.type() == element_type::NULL_VALUE) return absl::OkStatus();
  if (absl::Status st = Object(e, type); !st.ok()) return st;
  for (auto [k, v] : simdjson::dom::object(e)) {
    const int at = common::json::FindField(k, names);
    if (at < 0) continue;
    if (absl::Status st = member(at, v); !st.ok()) return st;
  }
  return absl::OkStatus();
}

// A whole body that must be one object of `type`.
template <typename Msg>
absl::StatusOr<Msg> DecodeBody(std::string_view body, std::string_view type,
                               std::span<const std::string_view> names,
                               const std::function<absl::Status(Msg&, int, element)>& member) {
  Doc doc;
  absl::StatusOr<element> root = doc.Parse(body);
  if (!root.ok()) return root.status();
  Msg msg;
  absl::Status st =
      ForEachMember(*root, type, names, [&](int at, element v) { return member(msg, at, v); });
  if (!st.ok()) return st;
  return msg;
}

// An integer member read into a protobuf scalar through its setter.
template <typename Set>
absl::Status SetInt(element v, std::string_view field, int64_t current, Set set) {
  int64_t i = current;
  absl::Status st = Int(v, field, &i);
  set(i);
  return st;
}

// The text record of a text-valued push.
absl::Status DecodeStringRecord(element e, StringRecord* out) {
  static constexpr std::string_view kFields[] = {"Metric", "Endpoint", "Tags", "Value",
                                                 "Timestamp"};
  return ForEachMember(e, "MetricValue", kFields, [out](int at, element v) {
    switch (at) {
      case 0:
        return Text(v, "Metric", out->mutable_metric());
      case 1:
        return Text(v, "Endpoint", out->mutable_endpoint());
      case 2:
        return Text(v, "Tags", out->mutable_tags());
      case 3:
        return Text(v, "Value", out->mutable_value());
      default:
        return SetInt(v, "Timestamp", out->timestamp(),
                      [out](int64_t i) { out->set_timestamp(i); });
    }
  });
}

// One pushed record, straight into the request that carries it; null is a record of zeros.
absl::Status DecodeRecord(element e, tessel3::TransferRequest::MetricValue* out) {
  if (e.type() == element_type::NULL_VALUE) return absl::OkStatus();
  double value = 0;
  int64_t timestamp = 0;
  int64_t frequency = 0;
  absl::Status st = record::DecodeRecordFields(
      e, {out->mutable_metric(), out->mutable_endpoint(), out->mutable_tags(), &value, &timestamp,
          out->mutable_metrictype(), &frequency});
  out->set_value(value);
  out->set_timestamp(timestamp);
  out->set_frequency(frequency);
  return st;
}

// True when every record names its metric and endpoint.
template <typename Records>
bool AllNamed(const Records& records) {
  return std::all_of(records.begin(), records.end(),
                     [](const auto& m) { return !m.metric().empty() && !m.endpoint().empty(); });
}

constexpr char kStringValueError[] =
    "json: cannot unmarshal string into field \"Value\" of type float64";

}  // namespace

std::string_view LogCopy(std::string_view body) { return body.substr(0, 4096); }

UpdateBody DecodeUpdateBody(std::string_view body, tessel3::TransferRequest* numeric,
                            std::vector<StringRecord>* text) {
  Doc doc;
  absl::StatusOr<element> root = doc.Parse(body);
  if (!root.ok()) return UpdateBody::kNotFloatOrString;
  if (root->type() == element_type::NULL_VALUE) return UpdateBody::kNumeric;
  if (root->type() != element_type::ARRAY) return UpdateBody::kNotFloatOrString;
  simdjson::dom::array records(*root);
  numeric->mutable_metricvalues()->Reserve(static_cast<int>(records.size()));
  bool text_value = false;
  for (element e : records) {
    absl::Status st = DecodeRecord(e, numeric->add_metricvalues());
    if (!st.ok()) {
      // Only the first kind mismatch decides which reading is tried next.
      if (st.message() != kStringValueError) return UpdateBody::kNotFloatOrString;
      text_value = true;
      break;
    }
  }
  if (!text_value) return UpdateBody::kNumeric;
  numeric->clear_metricvalues();
  text->reserve(records.size());
  for (element e : records) {
    if (!DecodeStringRecord(e, &text->emplace_back()).ok()) return UpdateBody::kNotUnique;
  }
  return UpdateBody::kText;
}

absl::StatusOr<tessel3::TransferRequest> DecodeTransferRequest(std::string_view body) {
  static constexpr std::string_view kFields[] = {"SessionId", "Ip", "MetricValues", "Token"};
  return DecodeBody<tessel3::TransferRequest>(
      body, "TransferRequest", kFields,
      [](tessel3::TransferRequest& req, int at, element v) -> absl::Status {
        switch (at) {
          case 0:
            return Text(v, "SessionId", req.mutable_sessionid());
          case 1:
            return Text(v, "Ip", req.mutable_ip());
          case 2:
            break;
          default:
            return Text(v, "Token", req.mutable_token());
        }
        if (v.type() == element_type::NULL_VALUE) return absl::OkStatus();
        if (v.type() != element_type::ARRAY) return KindError(v, "MetricValues", "[]MetricValue");
        req.clear_metricvalues();
        for (element e : simdjson::dom::array(v)) {
          if (absl::Status st = DecodeRecord(e, req.add_metricvalues()); !st.ok()) return st;
        }
        return absl::OkStatus();
      });
}

absl::StatusOr<tessel3::HeartbeatAliveRequest> DecodeHeartbeatAliveRequest(std::string_view body) {
  static constexpr std::string_view kFields[] = {"Ip", "SessionId", "TimeStamp", "Count"};
  return DecodeBody<tessel3::HeartbeatAliveRequest>(
      body, "HeartbeatAliveRequest", kFields,
      [](tessel3::HeartbeatAliveRequest& req, int at, element v) {
        switch (at) {
          case 0:
            return Text(v, "Ip", req.mutable_ip());
          case 1:
            return Text(v, "SessionId", req.mutable_sessionid());
          case 2:
            return SetInt(v, "TimeStamp", req.timestamp(),
                          [&req](int64_t i) { req.set_timestamp(i); });
          default:
            return SetInt(v, "Count", req.count(), [&req](int64_t i) { req.set_count(i); });
        }
      });
}

absl::StatusOr<tessel3::AgentHeartbeatRequest> DecodeAgentHeartbeatRequest(std::string_view body) {
  static constexpr std::string_view kFields[] = {"Ip", "SessionId", "AgentVersion"};
  return DecodeBody<tessel3::AgentHeartbeatRequest>(
      body, "AgentHeartbeatRequest", kFields,
      [](tessel3::AgentHeartbeatRequest& req, int at, element v) {
        switch (at) {
          case 0:
            return Text(v, "Ip", req.mutable_ip());
          case 1:
            return Text(v, "SessionId", req.mutable_sessionid());
          default:
            return Text(v, "AgentVersion", req.mutable_agentversion());
        }
      });
}

std::string GoFloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const size_t e = text.find('e');
  const int exp = std::stoi(text.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    const int mag = exp < 0 ? -exp : exp;
    return absl::StrCat(text.substr(0, e), "e", exp < 0 ? "-" : "+", mag < 10 ? "0" : "", mag);
  }
  auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

bool ValidMetricName(std::string_view name) {
  static const re2::RE2 kPattern("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return re2::RE2::FullMatch(name, kPattern);
}

bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

RecordCheck CheckRecord(const tessel3::TransferRequest::MetricValue& m, bool full) {
  if (m.metric().empty() || m.endpoint().empty()) {
    return {kRetMetricOrEndpointNull, "metric or endpoint is null"};
  }
  if (m.endpoint().find_first_of("\n|") != std::string::npos) {
    return {kRetEndpointInvalid, "Endpoint contains invalid character, /n or |"};
  }
  if (full && !ValidMetricName(m.metric())) return {kRetMetricInvalid, "metric invalid"};
  if (m.timestamp() < 1) {
    return {kRetTimestampInvalid, "timestamp invalid, less than or equal zero"};
  }
  if (full && !ValidTags(m.tags())) return {kRetTagsInvalid, "tags invalid, not in a=b format"};
  return {kRetOk, "ok"};
}

void Update(Services& s, const Request& req, Response& res) {
  if (!req.body_status.ok()) {
    if (absl::IsResourceExhausted(req.body_status)) {
      res.Text(413, "request body too large");
    } else {
      res.Text(400, std::string(req.body_status.message()));
    }
    return;
  }
  // The records live in one arena that goes with the request.
  google::protobuf::Arena arena;
  auto* numeric = google::protobuf::Arena::CreateMessage<tessel3::TransferRequest>(&arena);
  std::vector<StringRecord> text;
  switch (DecodeUpdateBody(req.body, numeric, &text)) {
    case UpdateBody::kNotUnique:
      log::ERROR("[http][Update] value type is not unique", LogCopy(req.body));
      res.Text(400, "value type is not unique,valid is float64 or string");
      return;
    case UpdateBody::kNotFloatOrString:
      log::ERROR("[http][Update] value type is not int64 or string", LogCopy(req.body));
      res.Text(400, "value type is not float64 or string");
      return;
    case UpdateBody::kNumeric:
      if (!AllNamed(numeric->metricvalues())) {
        res.Text(400, "metric and endpoint is null");
        return;
      }
      if (absl::Status st = s.upstream.UpdateRequest(numeric, 0); !st.ok()) {
        res.Text(400, std::string(st.message()));
        return;
      }
      if (!config::Config()->transfer().Gray.empty()) {
        if (absl::Status st = s.upstream.UpdateGaryRequest(numeric); !st.ok()) {
          res.Text(400, std::string(st.message()));
          return;
        }
      }
      break;
    case UpdateBody::kText:
      if (!AllNamed(text)) {
        res.Text(400, "metric and endpoint is null");
        return;
      }
      if (absl::Status st = s.upstream.StringUpdate(text); !st.ok()) {
        res.Text(400, std::string(st.message()));
        return;
      }
      break;
  }
  res.Text(200, "success");
}

void Upload(Services& s, const Request& req, Response& res) {
  rpc::ResultMap reply;
  if (!req.body_status.ok()) {
    SetRet(&reply, kRetErrorData, "Error data");
    s.counters.ThirdPartFailedNum.fetch_add(1);
    log::ERRORF("[http][Upload] get raw data error: %s", req.body_status.message());
    res.Ret(400, reply);
    return;
  }
  absl::StatusOr<tessel3::TransferRequest> batch = DecodeTransferRequest(req.body);
  if (!batch.ok()) {
    SetRet(&reply, kRetInvalidFormat, "Invalid data Format");
    s.counters.ThirdPartFailedNum.fetch_add(1);
    log::ERRORF("[http][Upload] Invalid data Format: %s", batch.status().message());
    res.Ret(400, reply);
    return;
  }
  reply["Total"] = static_cast<int64_t>(batch->metricvalues_size());
  reply["SessionId"] = batch->sessionid();
  for (const auto& m : batch->metricvalues()) {
    RecordCheck check = CheckRecord(m, /*full=*/true);
    if (check.code != kRetOk) {
      SetRet(&reply, check.code, check.message);
      s.counters.ThirdPartFailedNum.fetch_add(1);
      res.Ret(400, reply);
      return;
    }
  }
  const bool gray = !config::Config()->transfer().Gray.empty();
  // The relay fills in an empty address and session in place; the gray relay sends the same.
  auto [st, result] = s.upstream.ThirdPartUpload(*batch, 0);
  if (!st.ok()) {
    s.counters.ThirdPartFailedNum.fetch_add(1);
    res.Ret(400, result);
    return;
  }
  if (gray) {
    auto [gray_st, gray_result] = s.upstream.ThirdPartGaryUpload(*batch, 0);
    if (!gray_st.ok()) {
      s.counters.ThirdPartGrayFailedNum.fetch_add(1);
      res.Ret(400, gray_result);
      return;
    }
  }
  // Records the upstream marked invalid are told without changing what callers read.
  auto invalid = result.find("Invalid");
  if (invalid != result.end() && std::get<int64_t>(invalid->second) > 0) {
    reply["Invalid"] = invalid->second;
    if (auto valid = result.find("Valid"); valid != result.end()) reply["Valid"] = valid->second;
  }
  SetRet(&reply, kRetOk, "ok");
  res.Ret(200, reply);
}

}  // namespace agent::http
