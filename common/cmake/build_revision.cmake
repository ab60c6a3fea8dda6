# Writes OUTPUT with the release text VERSION_TAG and the build date: the
# source revision (7 hex digits) and its commit time, e.g.
# "60033ea 2026-12-16 08:49:50 +0000". Outside a checkout, or without git, a
# fixed text of the same shape stands in.
set(build_date "0000000 1970-01-01 00:00:00 +0000")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} log -1 "--format=%H %ci"
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE git_result
    OUTPUT_VARIABLE git_output
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  # %H rather than %h: an abbreviation may grow past 7 digits when ambiguous.
  if(git_result EQUAL 0 AND git_output MATCHES "^([0-9a-f]+) (.+)$")
    string(SUBSTRING "${CMAKE_MATCH_1}" 0 7 revision)
    set(build_date "${revision} ${CMAKE_MATCH_2}")
  endif()
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT
"#pragma once
#define VLM_VERSION_TAG \"${VERSION_TAG}\"
#define VLM_BUILD_DATE \"${build_date}\"
" @ONLY)
