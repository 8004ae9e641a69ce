# Writes build_info.h; rewritten only when its content changes. GIT_SHA,
# when given, is the revision (a build from a source archive has no git).
if(GIT_SHA)
  set(sha "${GIT_SHA}")
  set(rc 0)
  if(NOT sha MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "KELTO_GIT_SHA must be a hexadecimal revision, not \"${GIT_SHA}\"")
  endif()
else()
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE sha
  RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
endif()
if(NOT rc EQUAL 0 OR NOT sha MATCHES "^[0-9a-fA-F]+$")
  set(sha "000000000000")
endif()
string(TOLOWER "${sha}" sha)
string(SUBSTRING "${sha}" 0 12 sha)
set(content "// Written by the build; do not edit.
#pragma once

#include <string_view>

namespace kelto::build_info {
inline constexpr std::string_view kGitSha = \"${sha}\";
inline constexpr std::string_view kBuildProfile = \"${PROFILE}\";
inline constexpr std::string_view kTarget = \"${TARGET}\";
}  // namespace kelto::build_info
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
