// SPDX-License-Identifier: Apache-2.0
// The field table of the configuration record: each record type lists its members once, with
// the keys of the file, in the order the JSON form writes them; decoding (parse.cpp) and the JSON
// form (json_form.cpp) both walk these lists. A member marked kSecret is read from the file and
// never written out. Internal to the module.
#ifndef AGENT_CONFIG_FIELDS_H_
#define AGENT_CONFIG_FIELDS_H_

#include <type_traits>

#include "agent/config/config.h"

namespace agent::config::detail {

struct Secret {};
inline constexpr Secret kSecret;

template <typename C, typename T>
concept Is = std::is_same_v<std::remove_const_t<C>, T>;

template <typename V, typename C>
requires Is<C, BlackWhiteList>
void Fields(V& v, C& c) {
  v("whitelist", c.WhiteList);
  v("blacklist", c.Blacklist);
}
template <typename V, typename C>
requires Is<C, PluginConfig>
void Fields(V& v, C& c) {
  v("dir", c.Dir);
  v("wget", c.Wget);
}
template <typename V, typename C>
requires Is<C, HeartbeatConfig>
void Fields(V& v, C& c) {
  v("addr", c.Addr);
  v("ns", c.Ns);
  v("enabled", c.Enabled);
  v("interval", c.Interval);
  v("timeout", c.Timeout);
  v("alive_interval", c.AliveInterval);
}
template <typename V, typename C>
requires Is<C, TransferConfig>
void Fields(V& v, C& c) {
  v("addr", c.Addr);
  v("ns", c.Ns);
  v("gray", c.Gray);
  v("enabled", c.Enabled);
  v("interval", c.Interval);
  v("timeout", c.Timeout);
  v("token", c.Token, kSecret);
}
template <typename V, typename C>
requires Is<C, IntervalConfig>
void Fields(V& v, C& c) {
  v("cpu", c.Cpu);
  v("net", c.Net);
  v("mem", c.Mem);
  v("load", c.Load);
  v("diskio", c.DiskIo);
  v("agent", c.Agent);
}
template <typename V, typename C>
requires Is<C, LogConfig>
void Fields(V& v, C& c) {
  v("logdir", c.Logdir);
  v("logprefix", c.Logprefix);
  v("logsuffix", c.Logsuffix);
  v("logsize", c.Logsize);
  v("logtotalsize", c.Logtotalsize);
  v("loglevel", c.Loglevel);
  v("logretention", c.Logretention);
}
template <typename V, typename C>
requires Is<C, LimitConfig>
void Fields(V& v, C& c) {
  v("cpu", c.Cpu);
  v("memory", c.Memory);
}
template <typename V, typename C>
requires Is<C, DiskStatsConfig>
void Fields(V& v, C& c) { v("deviceName", c.DeviceName); }
template <typename V, typename C>
requires Is<C, FileSysConfig>
void Fields(V& v, C& c) {
  v("fileSystem", c.FileSystem);
  v("mountDevice", c.MountDevice);
  v("mountPoint", c.MountPoint);
}
template <typename V, typename C>
requires Is<C, CollectorConfig>
void Fields(V& v, C& c) {
  v("ifaceprefix", c.IfacePrefix);
  v("diskstats", c.DiskStats);
  v("filesys", c.FileSys);
}
template <typename V, typename C>
requires Is<C, HttpConfig>
void Fields(V& v, C& c) {
  v("enabled", c.Enabled);
  v("listen_port", c.ListenPort);
}
template <typename V, typename C>
requires Is<C, PackageConfig>
void Fields(V& v, C& c) {
  v("size", c.Size);
  v("frequency", c.Frequency);
  v("queuelen", c.Queuelen);
}
template <typename V, typename C>
requires Is<C, ResenderConfig>
void Fields(V& v, C& c) {
  v("enabled", c.Enabled);
  v("splittime", c.Splittime);
  v("retentiontime", c.Retentiontime);
  v("datadir", c.Datadir);
  v("datadirgray", c.Datadirgray);
}
template <typename V, typename C>
requires Is<C, GlobalConfig>
void Fields(V& v, C& c) {
  v("ip", c.Ip);
  v("zk", c.Zk);
  v("plugin", c.Plugin);
  v("heartbeat", c.Heartbeat);
  v("transfer", c.Transfer);
  v("interval", c.Interval);
  v("log", c.Log);
  v("limit", c.Limit);
  v("collector", c.Collector);
  v("http", c.Http);
  v("package", c.Package);
  v("resend", c.Resender);
}

}  // namespace agent::config::detail

#endif  // AGENT_CONFIG_FIELDS_H_
