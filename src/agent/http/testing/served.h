// SPDX-License-Identifier: Apache-2.0
// What the tests of the local HTTP interface serve and talk through: a listener on a free
// loopback port with its own thread, and a raw connection to it.
#ifndef AGENT_HTTP_TESTING_SERVED_H_
#define AGENT_HTTP_TESTING_SERVED_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "agent/http/listener.h"
#include "agent/http/router.h"
#include "gtest/gtest.h"
#include "httplib.h"

namespace agent::http {

// A listener serving `router` on 127.0.0.1 from its own thread.
class Served {
 public:
  Served(const Router* router, ListenerOptions options = {}) : listener_(router, options) {
    absl::Status st = listener_.Bind("127.0.0.1", 0);
    EXPECT_TRUE(st.ok()) << st;
    thread_ = std::thread([this] { serve_status_ = listener_.Serve(); });
  }
  ~Served() {
    listener_.Stop();
    thread_.join();
    EXPECT_TRUE(serve_status_.ok()) << serve_status_;
  }
  int port() const { return listener_.port(); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10, 0);
    return c;
  }
  Listener& listener() { return listener_; }

 private:
  Listener listener_;
  std::thread thread_;
  absl::Status serve_status_;
};

// A raw connection for what a client library hides: pipelining, idle time-outs, bodies that
// announce more than they send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~RawConn() { close(fd_); }
  void Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }
  // False when the connection is gone.
  bool TrySend(const std::string& data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(data.size());
  }
  // Everything the server sends until it closes the connection (or `limit` passes: then the
  // text so far and closed() stays false).
  std::string ReadUntilClosed(std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // What the server sent until `text` arrived (bounded by 10 s).
  std::string ReadUntil(const std::string& text) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// How often `what` stands in `text`.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace agent::http

#endif  // AGENT_HTTP_TESTING_SERVED_H_
