// SPDX-License-Identifier: Apache-2.0
// A fresh directory under the test temp root, removed with everything in it at scope exit.
#ifndef COMMON_TESTING_TEMP_DIR_H_
#define COMMON_TESTING_TEMP_DIR_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace common::testing {

class TempDir {
 public:
  TempDir() {
    const char* root = getenv("TEST_TMPDIR");
    std::string pattern = std::string(root != nullptr ? root : "/tmp") + "/agent_test_XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to `name` under the directory (parents created) and returns the full path.
  std::string WriteFile(const std::string& name, const std::string& text) const {
    std::string full = Join(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return full;
  }

  // Names of the entries directly under `sub` (or the directory itself), sorted.
  std::vector<std::string> List(const std::string& sub = "") const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? path_ : Join(sub), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// A path under the source tree (AGENT_SOURCE_DIR, which CTest sets; else the working directory).
inline std::string SourcePath(const std::string& rel) {
  const char* src = std::getenv("AGENT_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/" + rel;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The contents of every file directly under `dir`, one after the other in name order.
inline std::string ReadAllFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += ReadAll(name);
  return text;
}

}  // namespace common::testing

#endif  // COMMON_TESTING_TEMP_DIR_H_
