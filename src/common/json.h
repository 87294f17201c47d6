// SPDX-License-Identifier: Apache-2.0
// JSON writing in the form our peers and files expect: the escapes of Go's encoding/json (HTML
// characters and U+2028/U+2029 escaped, invalid UTF-8 as \ufffd), shortest round-trip numbers with
// its exponent rule, and objects whose members the caller emits in the required order.
#ifndef COMMON_JSON_H_
#define COMMON_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

// Appends `s` as a quoted JSON string.
void AppendString(std::string* out, std::string_view s);
// Appends a double: fixed notation for 0 and 1e-6 <= |v| < 1e21, otherwise exponent notation
// ("1e-7", "1e+21"); negative zero as "-0". NaN and infinities have no JSON form: "null".
void AppendDouble(std::string* out, double v);
void AppendInt(std::string* out, int64_t v);
void AppendUint(std::string* out, uint64_t v);

// Streaming writer that places commas and colons. Not thread-safe.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value already in JSON form.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Bytes written so far.
  size_t size() const { return out_.size(); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace common::json

#endif  // COMMON_JSON_H_
