// SPDX-License-Identifier: Apache-2.0
#include "agent/grpc/call.h"

#include <algorithm>
#include <cstdint>

#include "absl/strings/str_cat.h"
#include "agent/config/config.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/upstream.h"
#include "common/clock.h"
#include "common/json.h"
#include "framework/log/log.h"
#include "framework/nameservice/name_container.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"

namespace agent::rpc {
namespace {

void WriteField(common::json::Writer& w, const google::protobuf::Message& m,
                const google::protobuf::FieldDescriptor* f);

void WriteMessage(common::json::Writer& w, const google::protobuf::Message& m) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
    w.Key(f->name());
    WriteField(w, m, f);
  }
  w.EndObject();
}

void WriteValue(common::json::Writer& w, const google::protobuf::Message& m,
                const google::protobuf::FieldDescriptor* f, int index) {
  using FD = google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FD::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FD::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FD::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FD::CPPTYPE_DOUBLE:
      w.Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FD::CPPTYPE_FLOAT:
      w.Double(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FD::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case FD::CPPTYPE_ENUM:
      w.Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FD::CPPTYPE_STRING:
      w.String(rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f));
      break;
    case FD::CPPTYPE_MESSAGE:
      WriteMessage(w, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

void WriteField(common::json::Writer& w, const google::protobuf::Message& m,
                const google::protobuf::FieldDescriptor* f) {
  if (!f->is_repeated()) {
    WriteValue(w, m, f, -1);
    return;
  }
  w.BeginArray();
  int n = m.GetReflection()->FieldSize(m, f);
  for (int i = 0; i < n; ++i) WriteValue(w, m, f, i);
  w.EndArray();
}

}  // namespace

absl::Duration DeadlineIn(int64_t timeout_seconds) {
  // A huge configured value would overflow the clock arithmetic; a year is already "never".
  constexpr int64_t kMaxSeconds = int64_t{365} * 24 * 3600;
  const int64_t seconds = std::clamp<int64_t>(timeout_seconds, 0, kMaxSeconds);
  return common::SystemClock().Monotonic() + absl::Seconds(seconds);
}

std::string ShortText(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string TextWithoutToken(const tessel3::TransferRequest& req) {
  tessel3::TransferRequest copy;
  copy.set_sessionid(req.sessionid());
  copy.set_ip(req.ip());
  size_t bytes = 0;
  for (const auto& m : req.metricvalues()) {
    if (bytes > kLogCopyBytes) break;
    bytes += m.ByteSizeLong();
    *copy.add_metricvalues() = m;
  }
  std::string text = ShortText(copy);
  if (copy.metricvalues_size() < req.metricvalues_size()) {
    absl::StrAppend(&text, " ...(", req.metricvalues_size(), " records)");
  }
  return text;
}

std::string MessageJson(const google::protobuf::Message& m) {
  common::json::Writer w;
  WriteMessage(w, m);
  return w.Take();
}

template <typename Response>
std::string ResponseCopy(const Response& r) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("Total").Int(r.total());
  w.Key("Invalid").Int(r.invalid());
  w.Key("Latency").Int(r.latency());
  w.Key("Message").String(r.message());
  w.Key("SessionId").String(r.sessionid());
  w.EndObject();
  return w.Take();
}
template std::string ResponseCopy(const tessel3::TransferResponse&);
template std::string ResponseCopy(const tessel3::TransferStringResponse&);

absl::StatusOr<std::string> Upstream::NameServiceAddr(const std::string& short_name,
                                                      const std::set<std::string>& avoid) {
  absl::StatusOr<std::pair<std::string, uint32_t>> server = names_.GetName(short_name, avoid);
  if (!server.ok()) {
    // Every send and retry looks the name up while none is known.
    static framework::log::RepeatLimit limit;
    framework::log::ERROR_LIMITED(limit, server.status());
    return server.status();
  }
  return absl::StrCat(server->first, ":", server->second);
}

absl::StatusOr<std::string> Upstream::TransferAddr() {
  std::string addr = config::Config()->transfer().Addr;
  if (!addr.empty()) return addr;
  return NameServiceAddr("transferns", transfer_failures_.Current());
}

void Upstream::ServersChanged(const std::string& short_name, const std::set<std::string>& servers) {
  if (short_name == "transferns") transfer_pool_.ExpireAbsent(servers);
  if (short_name == "heartbeatns") hbs_pool_.ExpireAbsent(servers);
}

absl::StatusOr<std::shared_ptr<Channel>> OpenOneShot(const char* tag, const std::string& addr) {
  absl::StatusOr<std::shared_ptr<Channel>> channel = OpenChannel(addr, /*pooled=*/false);
  if (!channel.ok()) {
    framework::log::ERRORF("%s connection to transfer %s failed: %s", tag, addr,
                           channel.status().message());
  }
  return channel;
}

absl::Status SendFailed(const char* tag, const std::string& addr, const Status& status) {
  std::string err = RpcErrorText(status);
  // Every attempt of every send fails while a server is down: one line a minute.
  framework::log::ERRORF_LIMITED(framework::log::RepeatLimitOf(tag),
                                 "%s sender to transfer: %s failed: %s", tag, addr, err);
  // The code tells the caller whether the server answered (with an error) or not at all.
  if (!KeepsConnection(status)) return absl::UnavailableError(err);
  return absl::UnknownError(err);
}

}  // namespace agent::rpc
