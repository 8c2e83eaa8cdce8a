# Read by cpack once per package format, before that format's install runs in the same process:
# install_layout.cmake lays the files out the way that family of systems expects.
set(ENV{UNITSCOPE_PACKAGE_FORMAT} "${CPACK_GENERATOR}")

# The DEB generator and rpmbuild take every timestamp from SOURCE_DATE_EPOCH: the last commit's
# time, so that two package builds of one commit give the same bytes. A source tree without git
# takes the date of the changelog's entry; a value the caller sets wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_UNITSCOPE_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(from "the last commit")
  if(NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_UNITSCOPE_CHANGELOG}" signature REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*  " "" date "${signature}")
    execute_process(COMMAND date -u -d "${date}" +%s
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(from "the changelog")
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time for SOURCE_DATE_EPOCH from git or ${CPACK_UNITSCOPE_CHANGELOG}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  message(STATUS "SOURCE_DATE_EPOCH=${epoch}, from ${from}")
endif()
