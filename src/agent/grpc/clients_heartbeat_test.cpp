// SPDX-License-Identifier: Apache-2.0
// The heartbeat client against the stand-in upstream on loopback: its calls, the kernel-log
// rules it is answered with (also beyond the first flow-control window), and the JSON of the
// messages it logs.
#include <fstream>
#include <string>

#include "agent/grpc/call.h"
#include "agent/grpc/clients_test_support.h"
#include "agent/grpc/upstream.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::rpc {
namespace {

using ::testing::HasSubstr;

TEST_F(ClientsTest, HeartbeatCallsCarryTheirIpButHashTheAgentIp) {
  auto resp = up_.MineHeartbeatAlive(7, "10.1.2.3-mini");
  ASSERT_TRUE(resp.ok()) << resp.status();
  const tessel3::HeartbeatAliveRequest req = sim_->AliveRequests().back();
  EXPECT_EQ(req.ip(), "10.1.2.3-mini");
  EXPECT_EQ(req.count(), 7);
  EXPECT_EQ(req.sessionid().size(), 36u);
  EXPECT_EQ(resp->count(), 7);
  EXPECT_THAT(LogText(),
              HasSubstr("[INFO][grpc][MineHeartbeatAlive] response from hbs " + sim_->address() +
                        ",body: {\"Ip\":\"10.1.2.3-mini\",\"Count\":7,"));

  Register("heartbeatns", "");
  EXPECT_FALSE(up_.MineHeartbeatAlive(8, "10.1.1.1").ok());
  EXPECT_FALSE(up_.ReportVersion("10.1.1.1", "2.4.1").ok());
}

TEST_F(ClientsTest, KernelLogRulesAreReturnedWhole) {
  std::ofstream(dir_->Join("klog.json"))
      << R"([{"Id":1,"Name":"oom","Content":"Out of memory","ModifyTime":1700000000,"ShortName":"oom"},)"
         R"({"Id":2,"Name":"io","Content":"I/O error","ModifyTime":1700000001,"ShortName":"io"}])";
  auto resp = up_.MineKernelLogKeywords("10.1.1.1");
  ASSERT_TRUE(resp.ok()) << resp.status();
  ASSERT_EQ(resp->klogconfs_size(), 2);
  EXPECT_EQ(resp->klogconfs(1).modifytime(), 1700000001);
  std::string copy = formatKlogResponse(*resp);
  EXPECT_EQ(copy, R"({"Items":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":"oom"},)"
                  R"({"Id":2,"Name":"io","Content":"I/O error","ShortName":"io"}],"SessionId":")" +
                      resp->sessionid() + "\"}");
  EXPECT_THAT(LogText(), HasSubstr("[DEBUG][grpc][MineKernelLogKeywords] request to hbs " +
                                   sim_->address() + ",body: {\"Ip\":\"10.1.1.1\",\"SessionId\":"));
  tessel3::KernelLogConfResponse none;
  EXPECT_EQ(formatKlogResponse(none), R"({"Items":[],"SessionId":""})");
}

// A reply several times HTTP/2's first flow-control window (64 KiB) arrives whole: the channel
// grows no window by probing the path, so the reply is read through the window updates alone.
TEST_F(ClientsTest, RepliesBeyondTheFirstWindowArriveWhole) {
  constexpr int kRules = 3000;
  const std::string content(120, 'x');
  {
    std::ofstream out(dir_->Join("klog.json"));
    out << "[";
    for (int i = 0; i < kRules; ++i) {
      out << (i > 0 ? "," : "") << R"({"Id":)" << i << R"(,"Name":"r)" << i << R"(","Content":")"
          << content << i << R"(","ShortName":"s"})";
    }
    out << "]";
  }
  auto resp = up_.MineKernelLogKeywords("10.1.1.1");
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_GT(resp->ByteSizeLong(), 5u * 65535);
  ASSERT_EQ(resp->klogconfs_size(), kRules);
  EXPECT_EQ(resp->klogconfs(kRules - 1).content(), content + std::to_string(kRules - 1));
  std::ofstream(dir_->Join("klog.json")) << "[]";
}

TEST(ProtoJsonTest, ZeroFieldsLeftOut) {
  tessel3::HeartbeatAliveRequest req;
  req.set_count(3);
  EXPECT_EQ(MessageJson(req), R"({"Count":3})");
  tessel3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorprocesses()->set_processname("sshd");
  EXPECT_EQ(MessageJson(items),
            R"({"MonitorProcesses":[{"ProcessName":"sshd"}],"MonitorPorts":[22]})");
}

}  // namespace
}  // namespace agent::rpc
