# Writes the build id source: eight hex digits of the commit checked out now.
# Run at every build (not at configure time) by the quorell_build_id_gen
# target; the file is rewritten only when the id changed, so an unchanged
# commit rebuilds nothing.
#   cmake -DSOURCE_DIR=<checkout> -DOUT=<file.cpp> [-DBUILD_ID=<override>] -P build_id.cmake
if(NOT DEFINED OUT)
  message(FATAL_ERROR "build_id.cmake needs -DOUT=<file>")
endif()

set(_id "")
if(DEFINED BUILD_ID AND NOT BUILD_ID STREQUAL "")
  set(_id "${BUILD_ID}")
else()
  find_program(_git git)
  if(_git)
    execute_process(
      COMMAND ${_git} rev-parse --verify --quiet HEAD
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE _id
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()
string(TOLOWER "${_id}" _id)
if(_id MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
  string(SUBSTRING "${_id}" 0 8 _id)
else()
  # A source tree without git (an unpacked tarball): no commit to name.
  set(_id "00000000")
endif()

set(_text "// Generated at build time by cmake/build_id.cmake; do not edit.
#include \"build_id.hpp\"

namespace quorell::tui {
const char BUILD_ID[] = \"${_id}\";
}  // namespace quorell::tui
")

set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
