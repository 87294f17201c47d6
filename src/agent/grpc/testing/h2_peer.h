// SPDX-License-Identifier: Apache-2.0
// The server side of an HTTP/2 connection, made frame by frame by a test: it reads what a client
// session wrote and answers with exactly the headers, data, resets and GOAWAYs the test asks for.
// Tests only.
#ifndef AGENT_GRPC_TESTING_H2_PEER_H_
#define AGENT_GRPC_TESTING_H2_PEER_H_

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace agent::rpc::testing {

class H2Peer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Without `window_updates` the peer never opens its receive windows beyond the first 64 KiB.
  explicit H2Peer(bool window_updates = true);
  ~H2Peer();
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  // Takes the client's bytes; false when the library rejects them.
  bool Receive(const std::string& bytes);
  // What the peer has to send: the answers asked for, each written whole before the next.
  std::string Output();

  // The last stream the client opened, its request headers and body so far, and whether the
  // client ended or reset it (with which code).
  int32_t stream() const { return stream_; }
  const std::map<std::string, std::string>& request_headers() const { return request_headers_; }
  const std::string& request_body() const { return request_body_; }
  bool request_ended() const { return request_ended_; }
  int resets() const { return resets_; }
  uint32_t last_reset_code() const { return last_reset_code_; }
  int pings() const { return pings_; }

  // Answers on the last stream, sent in this order by the next Output().
  void SendHeaders(const Headers& headers, bool end_stream);
  void SendData(std::string data, bool end_stream);
  void Reset(uint32_t code);
  void GoAway(int32_t last_stream, uint32_t code);

  // A length-prefixed message (flag 0 unless given).
  static std::string Message(const std::string& bytes, uint8_t flag = 0);

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnFrame(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t ReadData(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*);

  nghttp2_session* h2_ = nullptr;
  int32_t stream_ = 0;
  std::map<std::string, std::string> request_headers_;
  std::string request_body_;
  bool request_ended_ = false;
  int resets_ = 0;
  uint32_t last_reset_code_ = 0;
  int pings_ = 0;
  std::vector<std::function<void()>> answers_;  // submitted one by one by Output()
  std::string pending_;                         // the DATA being sent
};

}  // namespace agent::rpc::testing

#endif  // AGENT_GRPC_TESTING_H2_PEER_H_
