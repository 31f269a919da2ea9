# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST, from the
# CTestCustom.cmake that tests/CMakeLists.txt writes): prints, under ctest's
# own list of tests that did not run, why each skipped GoogleTest test
# skipped. ctest shows a skipped test's output in no mode short of -V, and
# its summary says only "(Skipped)", so a missing cross compiler or a FUSE
# mount refused to a user who is not root would pass unnoticed.
#
# The reasons come from the log of the run that just ended: ctest writes it
# as Testing/Temporary/LastTest.log.tmp and renames it only when it exits,
# after this script, so the newest LastTest log is this run's. A test's
# output there holds GoogleTest's "<file>:<line>: Skipped" line, then the
# message given to GTEST_SKIP(), then a blank line.
#
# -D build=<the build directory> names where ctest ran. It reads and prints
# and never fails: a post-test command that fails turns a passing run into a
# failing one.
file(GLOB logs "${build}/Testing/Temporary/LastTest.log*")
set(log "")
foreach(candidate IN LISTS logs)
  if(log STREQUAL "" OR candidate IS_NEWER_THAN log)
    set(log "${candidate}")
  endif()
endforeach()
if(log STREQUAL "")
  return()
endif()

# Read whole and split at line ends by hand: file(STRINGS) would also split
# at every ";" (GoogleTest messages have them), and square brackets, which
# the lines are full of, change how a CMake list splits. Each stands in for
# itself as a character no log holds until the report is printed.
string(ASCII 1 semicolon)
string(ASCII 2 open)
string(ASCII 3 close)
file(READ "${log}" content)
string(REPLACE ";" "${semicolon}" content "${content}")
string(REPLACE "[" "${open}" content "${content}")
string(REPLACE "]" "${close}" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(test "")
set(reason "")
set(in_reason FALSE)
set(report "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.*)$")
    set(test "${CMAKE_MATCH_1}")
    set(reason "")
    set(in_reason FALSE)
  elseif(line MATCHES ": Skipped$")
    set(in_reason TRUE)
  elseif(in_reason)
    if(line STREQUAL "" OR line MATCHES "^${open}  SKIPPED ${close}")
      set(in_reason FALSE)
    elseif(reason STREQUAL "")
      set(reason "${line}")
    else()
      string(APPEND reason " ${line}")
    endif()
  elseif(line MATCHES "^Skip regular expression found in output" AND NOT test STREQUAL "")
    if(reason STREQUAL "")
      set(reason "(no reason given)")
    endif()
    string(APPEND report "\t${test}: ${reason}\n")
    set(test "")
  endif()
endforeach()

if(NOT report STREQUAL "")
  # Sorted, as ctest sorts its own list, whatever order the jobs ended in.
  string(REGEX REPLACE "\n$" "" report "${report}")
  string(REPLACE "\n" ";" report "${report}")
  list(SORT report)
  list(JOIN report "\n" report)
  string(REPLACE "${semicolon}" ";" report "${report}")
  string(REPLACE "${open}" "[" report "${report}")
  string(REPLACE "${close}" "]" report "${report}")
  message("Why the skipped tests did not run:\n${report}")
endif()
