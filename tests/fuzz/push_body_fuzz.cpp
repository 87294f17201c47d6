// SPDX-License-Identifier: Apache-2.0
// Bodies of the local HTTP pushes (/api/update, /api/upload, the bare-metal relay routes) and the
// ZooKeeper node payloads naming upstream servers: decoding never crashes, a decoded record
// passes or fails the checks with a known code, and a payload that decodes gives an address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http/push.h"
#include "framework/nameservice/name_container.h"
#include "google/protobuf/stubs/logging.h"

// Payloads that miss required fields or hold invalid UTF-8 are refused with a library log line per
// input; the refusal is what is tested, the line only slows the run down.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tessel3::TransferRequest numeric;
  std::vector<agent::http::StringRecord> text;
  switch (agent::http::DecodeUpdateBody(body, &numeric, &text)) {
    case agent::http::UpdateBody::kNumeric:
      if (!text.empty()) __builtin_trap();
      for (const auto& m : numeric.metricvalues()) {
        if (m.metric().size() > size) __builtin_trap();
      }
      break;
    case agent::http::UpdateBody::kText:
      if (numeric.metricvalues_size() != 0) __builtin_trap();
      for (const auto& m : text) {
        if (m.value().size() > size) __builtin_trap();
      }
      break;
    default:
      break;
  }
  absl::StatusOr<tessel3::TransferRequest> batch = agent::http::DecodeTransferRequest(body);
  if (batch.ok()) {
    for (const auto& m : batch->metricvalues()) {
      for (bool full : {false, true}) {
        agent::http::RecordCheck check = agent::http::CheckRecord(m, full);
        if (check.message == nullptr) __builtin_trap();
      }
    }
  } else if (batch.status().message().empty()) {
    __builtin_trap();
  }
  (void)agent::http::DecodeHeartbeatAliveRequest(body);
  (void)agent::http::DecodeAgentHeartbeatRequest(body);

  ::nameservice::NameNodeContent content;
  if (content.ParseFromArray(data, static_cast<int>(size))) {
    framework::nameservice::NameContainer names;
    names.SetNameBatch("fuzz", {"/ns/fuzz/n"}, {content});
    absl::StatusOr<std::pair<std::string, uint32_t>> got = names.GetName("fuzz");
    if (!got.ok() || got->first != content.ip() || got->second != content.port()) __builtin_trap();
  }
  return 0;
}
