// SPDX-License-Identifier: Apache-2.0
// One-shot upload mode: post a JSON text to the running agent's "/api/update".
#ifndef AGENT_FUNCS_UPLOAD_H_
#define AGENT_FUNCS_UPLOAD_H_

#include <cstdint>
#include <ostream>
#include <string>

namespace agent::funcs {

// Posts `data` to http://127.0.0.1:<port>/api/update, writes the outcome line to `out` and returns
// the process exit status: 0 on an answer with status 200, 1 otherwise (texts shorter than 32
// bytes are refused without a request).
int RunUploadMode(const std::string& data, int64_t port, std::ostream& out);

}  // namespace agent::funcs

#endif  // AGENT_FUNCS_UPLOAD_H_
