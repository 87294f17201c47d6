// SPDX-License-Identifier: Apache-2.0
// Metric pushes from local programs: POST /api/update and POST /api/upload, and the strict
// decoders of every JSON body the local interface accepts.
#ifndef AGENT_HTTP_PUSH_H_
#define AGENT_HTTP_PUSH_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/http/router.h"
#include "agent/http/routes.h"
#include "agent/record/metric_value.h"
#include "proto/tessel3.pb.h"

namespace agent::http {

using StringRecord = tessel3::TransferStringRequest::MetricValue;

// What an /api/update body decodes to.
enum class UpdateBody {
  kNumeric,           // records with numeric values, in `numeric`'s records (none for null)
  kText,              // records with text values, in `text`
  kNotFloatOrString,  // not an array of records, for any reason but a text value
  kNotUnique,         // text values, but not an array of text records either
};
// Decodes an /api/update body straight into the records of the request that sends them (or of
// the text batch); what either holds after an error is undefined.
UpdateBody DecodeUpdateBody(std::string_view body, tessel3::TransferRequest* numeric,
                            std::vector<StringRecord>* text);

// Decoders of whole bodies: keys without regard to case, unknown keys ignored, strict types. The
// error names the field and the JSON kind found, never the value (a token sent as a number must
// not reach a log line).
absl::StatusOr<tessel3::TransferRequest> DecodeTransferRequest(std::string_view body);
absl::StatusOr<tessel3::HeartbeatAliveRequest> DecodeHeartbeatAliveRequest(std::string_view body);
absl::StatusOr<tessel3::AgentHeartbeatRequest> DecodeAgentHeartbeatRequest(std::string_view body);

// The checks of a pushed record, in order; the first failure's code and message. `full` adds the
// metric-name and tag checks of /api/upload to the three the bare-metal relay makes.
struct RecordCheck {
  int64_t code = 0;  // kRetOk when the record passes
  const char* message = "";
};
RecordCheck CheckRecord(const tessel3::TransferRequest::MetricValue& m, bool full);

// True when a metric name is at least three runs of [a-z0-9] joined by single "." or "_".
bool ValidMetricName(std::string_view name);
// True when tags are empty or of the accepted a=b form.
bool ValidTags(std::string_view tags);

// A float as log lines show it: the shortest digits that read back, in exponent form ("1e+06",
// "1.5e-05") when the exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string GoFloatText(double v);

// The first 4 KiB of a body, for log lines.
std::string_view LogCopy(std::string_view body);

// POST /api/update and POST /api/upload.
void Update(Services& s, const Request& req, Response& res);
void Upload(Services& s, const Request& req, Response& res);

}  // namespace agent::http

#endif  // AGENT_HTTP_PUSH_H_
