# SPDX-License-Identifier: Apache-2.0
# Writes OUT (a header defining agent::kCommitId) from the commit checked out in SRC; 40 zeros
# outside a git checkout. Run at every build; the file is rewritten only when the id changed, so
# nothing recompiles when HEAD did not move.
set(id "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(id "${head}")
  endif()
endif()
set(text "// Generated at build time.\n#ifndef AGENT_COMMIT_ID_H_\n#define AGENT_COMMIT_ID_H_\nnamespace agent {\ninline constexpr char kCommitId[] = \"${id}\";\n}  // namespace agent\n#endif  // AGENT_COMMIT_ID_H_\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
