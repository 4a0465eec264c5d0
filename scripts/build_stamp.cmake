# Writes the build texts header that src/main.cpp includes: the commit (git, when the source
# tree is a work tree and git is there; else the given default) and the day of the build
# (SOURCE_DATE_EPOCH, when set, for reproducible builds). Run at every build; the file is
# rewritten only when its content changes, so an unchanged stamp recompiles nothing.
#   cmake -DOUT=<header> -DSOURCE_DIR=<dir> -DGIT=<git or empty> -DSTAMP=<ON|OFF>
#         -DHASH_DEFAULT=<text> -DDATE_DEFAULT=<text> -P build_stamp.cmake
set(hash "${HASH_DEFAULT}")
set(date "${DATE_DEFAULT}")
if(STAMP)
  if(GIT)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=8 HEAD
      OUTPUT_VARIABLE found RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND found MATCHES "^[0-9a-f]+$")
      set(hash "${found}")
    endif()
  endif()
  string(TIMESTAMP date "%Y-%m-%d" UTC)
endif()
set(content "#pragma once\n// Generated at build time by scripts/build_stamp.cmake.\n#define PORTAL_BUILD_HASH \"${hash}\"\n#define PORTAL_BUILD_DATE \"${date}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
