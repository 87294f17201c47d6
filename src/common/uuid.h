// SPDX-License-Identifier: Apache-2.0
#ifndef COMMON_UUID_H_
#define COMMON_UUID_H_

#include <uuid/uuid.h>

#include <string>

namespace common {

// A new random (version 4) UUID in canonical lowercase text form, 36 characters.
inline std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace common

#endif  // COMMON_UUID_H_
