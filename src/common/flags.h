// SPDX-License-Identifier: Apache-2.0
// A small command-line parser with the conventions operators know from Go programs: one or two
// leading dashes, "-name value" or "-name=value" for texts, "-name" or "-name=true" for switches,
// parsing stops at the first argument that is not an option (or after "--").
#ifndef COMMON_FLAGS_H_
#define COMMON_FLAGS_H_

#include <map>
#include <string>
#include <vector>

namespace common {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers options; the pointers must outlive Parse. `*target` is set to the default.
  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& help);
  void Bool(const std::string& name, bool* target, bool def, const std::string& help);

  enum class Result { kOk, kHelp, kError };
  // Parses `args` (without the program name). On kError `error()` holds the message (e.g.
  // "flag provided but not defined: -x"); on kHelp -h or -help was asked for.
  Result Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  // Arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of <program>:" and one entry per option in name order.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* flag = nullptr;
    std::string def;
    std::string help;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace common

#endif  // COMMON_FLAGS_H_
