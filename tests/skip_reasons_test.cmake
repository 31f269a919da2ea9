# skip_reasons.cmake on a made-up ctest log: the reason of each skipped
# GoogleTest test, on one line, sorted; nothing of the tests that passed.
# -D script=<skip_reasons.cmake> -D scratch=<a directory of its own>
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}/Testing/Temporary")
# The shape ctest 3.25 and 3.31 write: one block per test, whole, in the
# order the tests ended.
file(WRITE "${scratch}/Testing/Temporary/LastTest.log.tmp" [=[
Start testing: Dec 25 08:01 UTC
----------------------------------------------------------
2/3 Testing: Cli.Sparse
2/3 Test: Cli.Sparse
Command: "/build/tests/cli_test" "--gtest_filter=Cli.Sparse"
Output:
----------------------------------------------------------
[ RUN      ] Cli.Sparse
/src/tests/cli_test.cpp:777: Skipped
no i386 build; the product binary was checked

[  SKIPPED ] Cli.Sparse (3 ms)
<end of output>
Test time =   0.01 sec
----------------------------------------------------------
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------

1/3 Testing: Cli.Passes
1/3 Test: Cli.Passes
Output:
----------------------------------------------------------
[ RUN      ] Cli.Passes
/src/tests/cli_test.cpp:10: Skipped
a test that prints this but passes
[       OK ] Cli.Passes (0 ms)
<end of output>
Test Passed.
----------------------------------------------------------

3/3 Testing: Binaries/Cli.Fuse/avx2  # GetParam() = avx2
3/3 Test: Binaries/Cli.Fuse/avx2  # GetParam() = avx2
Output:
----------------------------------------------------------
/src/tests/cli_test.cpp:648: Skipped
no FUSE mount here
(needs root and /dev/fuse)

[  SKIPPED ] Binaries/Cli.Fuse/avx2 (0 ms)
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------

End testing: Dec 25 08:01 UTC
]=])
execute_process(COMMAND "${CMAKE_COMMAND}" "-Dbuild=${scratch}" -P "${script}"
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
file(REMOVE_RECURSE "${scratch}")
set(expected [=[Why the skipped tests did not run:
	Binaries/Cli.Fuse/avx2  # GetParam() = avx2: no FUSE mount here (needs root and /dev/fuse)
	Cli.Sparse: no i386 build; the product binary was checked
]=])
if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "status ${status}, printed:\n${out}\nexpected:\n${expected}")
endif()
