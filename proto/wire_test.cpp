// SPDX-License-Identifier: Apache-2.0
#include <string>

#include "gtest/gtest.h"
#include "proto/name_node.pb.h"
#include "proto/tessel3.pb.h"

namespace {

TEST(WireTest, MetricValueFieldKeys) {
  tessel3::TransferRequest::MetricValue metric_only;
  metric_only.set_metric("a");
  EXPECT_EQ(metric_only.SerializeAsString(), std::string("\x22\x01"
                                                         "a",
                                                         3));

  tessel3::TransferRequest::MetricValue frequency_only;
  frequency_only.set_frequency(60);
  EXPECT_EQ(frequency_only.SerializeAsString(), std::string("\x50\x3c", 2));

  tessel3::TransferRequest::MetricValue value_only;
  value_only.set_value(1.0);
  // Field 7, wire type 1 (64-bit): key 0x39, then the little-endian double.
  EXPECT_EQ(value_only.SerializeAsString(), std::string("\x39\x00\x00\x00\x00\x00\x00\xf0\x3f", 9));
}

TEST(WireTest, ResponseAndConfFieldNumbers) {
  tessel3::TransferResponse resp;
  resp.set_total(1);
  resp.set_sessionid("s");
  // Total is field 11 (key 0x58), SessionId field 15 (key 0x7a).
  EXPECT_EQ(resp.SerializeAsString(), std::string("\x58\x01\x7a\x01s", 5));

  // A reply holding only field 7 is a session id and an empty rule list.
  tessel3::KernelLogConfResponse conf;
  ASSERT_TRUE(conf.ParseFromString(std::string("\x3a\x02id", 4)));
  EXPECT_EQ(conf.sessionid(), "id");
  EXPECT_EQ(conf.klogconfs_size(), 0);

  // An empty reply decodes to zero values.
  tessel3::TransferResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.total(), 0);
  EXPECT_EQ(empty.invalid(), 0);
  EXPECT_EQ(empty.latency(), 0);
}

TEST(WireTest, NameNodeContentRequiresIpAndPort) {
  nameservice::NameNodeContent content;
  content.set_ip("10.0.0.1");
  content.set_port(9000);
  std::string bytes = content.SerializeAsString();
  // ip is field 1 (0x0a), port field 10 (varint key 0x50).
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x0a\x08", 2));
  EXPECT_EQ(static_cast<unsigned char>(bytes[10]), 0x50);

  nameservice::NameNodeContent decoded;
  EXPECT_TRUE(decoded.ParseFromString(bytes));
  EXPECT_EQ(decoded.port(), 9000u);

  nameservice::NameNodeContent no_port;
  EXPECT_FALSE(no_port.ParseFromString(std::string("\x0a\x01x", 3)));
  EXPECT_FALSE(no_port.ParseFromString("garbage that is not a message"));
}

}  // namespace
