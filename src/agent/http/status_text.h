// SPDX-License-Identifier: Apache-2.0
// The reason phrases of the status lines the listener writes.
#ifndef AGENT_HTTP_STATUS_TEXT_H_
#define AGENT_HTTP_STATUS_TEXT_H_

namespace agent::http {

// "OK" for 200, "Not Found" for 404, ...; "" for a status the listener has no phrase for (the
// status line then ends with its blank after the code).
const char* StatusText(int status);

}  // namespace agent::http

#endif  // AGENT_HTTP_STATUS_TEXT_H_
