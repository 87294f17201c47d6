// SPDX-License-Identifier: Apache-2.0
// The listener's sockets: accepting at the process's descriptor limit, several listeners served
// from one thread, and a port already taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "agent/http/listener.h"
#include "agent/http/router.h"
#include "agent/http/testing/listener_fixture.h"
#include "agent/http/testing/served.h"
#include "common/proc_pid.h"
#include "common/testing/eventually.h"
#include "gmock/gmock.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;

// The stat file of this process's thread named `name`, opened (-1 when there is none).
int OpenThreadStat(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) return open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  return -1;
}

// CPU time (user and system) of the thread whose stat file `fd` is, in ms; -1 when unreadable.
// Needs no new descriptor.
double ThreadCpuMs(int fd) {
  char buf[1024];
  const ssize_t n = pread(fd, buf, sizeof(buf), 0);
  if (n <= 0) return -1;
  absl::StatusOr<common::proc::PidStat> stat =
      common::proc::ParsePidStat(std::string_view(buf, static_cast<size_t>(n)));
  if (!stat.ok()) return -1;
  return 1000.0 * static_cast<double>(stat->utime + stat->stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The listener at the process's descriptor limit: while accept() fails for want of a descriptor
// the I/O thread rests instead of spinning, and serves the waiting peer once descriptors are back.
// The limit is the whole process's, so nothing else may run in the window: a sanitizer's checks,
// in any thread, open a pipe and report a false fault when they cannot. Hence the test below runs
// this in a process of its own, where no thread that earlier tests left behind (gRPC's) can run.
void AcceptingRestsWhileOutOfDescriptors(const Router* router) {
  Served s(router);
  {
    RawConn first(s.port());
    first.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(first.ReadUntil("a:"), HasSubstr("200 OK"));
  }
  // The server is done with that connection before the descriptors run out.
  ASSERT_TRUE(common::testing::Eventually([&] { return s.listener().connections() == 0; }));
  const int stat_fd = OpenThreadStat("agent-http-io");
  ASSERT_GE(stat_fd, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // No descriptor is left for the listener to accept with.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Descriptor 0 is open, so a limit of 1 leaves none free (poll() needs its one).
  ASSERT_NE(fcntl(0, F_GETFD), -1);
  rlimit low = old;
  low.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);  // queued by the kernel
  const std::string request = "GET /a?q=late HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const double cpu_before = ThreadCpuMs(stat_fd);
  pollfd p{fd, POLLIN, 0};
  const int answered = poll(&p, 1, 600);  // the window the loop's CPU is measured over
  const double cpu = ThreadCpuMs(stat_fd) - cpu_before;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  close(stat_fd);
  EXPECT_EQ(answered, 0);
  EXPECT_GE(cpu_before, 0);
  // A loop that tried again at once would have spent the whole window.
  EXPECT_LT(cpu, 150);
  // With descriptors again, the waiting peer is served.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find("a:late") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_THAT(got, HasSubstr("200 OK"));
  EXPECT_THAT(got, HasSubstr("a:late"));
}

// Runs `checks` and ends the process: status 0 when every check in them held. Each failure is
// written to standard error, which the parent of a death test shows.
[[noreturn]] void ExitWithChecksOf(const std::function<void()>& checks) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    checks();
  }
  for (int i = 0; i < failures.size(); ++i) {
    const ::testing::TestPartResult& f = failures.GetTestPartResult(i);
    fprintf(stderr, "%s:%d: %s\n", f.file_name() != nullptr ? f.file_name() : "?", f.line_number(),
            f.message());
  }
  fprintf(stderr, "%s\n", failures.size() == 0 ? "every check held" : "a check failed");
  _exit(failures.size() == 0 ? 0 : 1);
}

TEST_F(ListenerTest, OutOfDescriptorsAcceptingRestsAndResumes) {
  // "threadsafe": the binary is started again for this test alone; only its fixture has run there.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithChecksOf([&] { AcceptingRestsWhileOutOfDescriptors(&router_); }),
              ::testing::ExitedWithCode(0), "every check held");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(ListenerTest, ListenersServedFromOneThread) {
  ListenerOptions o;
  o.io_timeout = absl::Milliseconds(300);
  Listener a(&router_, o), b(&router_, o);
  ASSERT_TRUE(a.Bind("127.0.0.1", 0).ok());
  ASSERT_TRUE(b.Bind("127.0.0.1", 0).ok());
  absl::Status served = absl::UnknownError("not returned");
  std::thread t([&] { served = Listener::ServeAll({&a, &b}); });
  for (int port : {a.port(), b.port()}) {
    RawConn c(port);
    c.Send("GET /a?q=" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("a:" + std::to_string(port)), HasSubstr("200 OK"));
  }
  // Each keeps its own deadlines: an idle connection to either is closed after its time-out.
  {
    RawConn idle(a.port());
    idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n");  // never finished
    idle.ReadUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(idle.closed());
  }
  // Stopping one leaves the other serving.
  a.Stop();
  {
    RawConn c(b.port());
    c.Send("GET /a?q=after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("a:after"), HasSubstr("200 OK"));
  }
  b.Stop();
  t.join();
  EXPECT_TRUE(served.ok()) << served;
}

TEST_F(ListenerTest, TakenPortFailsToBind) {
  Served s(&router_);
  Listener second(&router_, {});
  absl::Status st = second.Bind("127.0.0.1", s.port());
  EXPECT_EQ(st.message(),
            absl::StrCat("listen tcp 127.0.0.1:", s.port(), ": bind: address already in use"));
}

}  // namespace
}  // namespace agent::http
