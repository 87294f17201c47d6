// SPDX-License-Identifier: Apache-2.0
// Delivery of metric batches to the Transfer service.
#ifndef AGENT_GRPC_TRANSFER_H_
#define AGENT_GRPC_TRANSFER_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "agent/funcs/metric_value.h"
#include "proto/tessel3.pb.h"

namespace agent::grpc {

// Delivery counters, changed atomically.
extern std::atomic<int64_t> TransferSuccessNum;
extern std::atomic<int64_t> TransferCurrentLatency;
extern std::atomic<int64_t> TransferMaxLatency;
extern std::atomic<int64_t> TransferRetryNum;      // changed by the send queue and the resender
extern std::atomic<int64_t> TransferGrayRetryNum;  // changed by the send queue and the resender

// Sends one batch through the transfer pool. `retry` is 0 on a first attempt (the request is
// logged) and the attempt's index on a retry. OK means the server answered.
absl::Status Update(const std::vector<funcs::MetricValue>& value, int retry);
// Sends one batch to the gray deployment over a connection opened for this call.
absl::Status UpdateGary(const std::vector<funcs::MetricValue>& value);
// Sends text-valued records over a connection opened for this call.
absl::Status StringUpdate(const std::vector<tessel3::TransferStringRequest::MetricValue>& value);

// The records of a batch as the wire message (token not set).
void FillRequest(const std::vector<funcs::MetricValue>& value, tessel3::TransferRequest* req);

// Log copy of a text-valued request: lower-case keys, no token.
std::string formatTransferStringRequest(const tessel3::TransferStringRequest& req);

}  // namespace agent::grpc

#endif  // AGENT_GRPC_TRANSFER_H_
