# SPDX-License-Identifier: Apache-2.0
# Fails when a test name holds what changes from build to build or cannot
# be typed back: a printed object ("N-byte object <...>", pointers
# included), a parameter comment ("# GetParam() = ..."), or a blank.
# Usage: cmake -DCTEST=<ctest> -DBUILD_DIR=<dir> -P check_test_names.cmake
execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} -N
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" lines "${out}")
set(bad "")
set(n 0)
foreach(line ${lines})
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${line}")
  math(EXPR n "${n} + 1")
  if(name MATCHES "[ \t<>#]")
    list(APPEND bad "${name}")
  endif()
endforeach()
if(n EQUAL 0)
  message(FATAL_ERROR "no tests listed")
endif()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "unstable test names:\n  ${text}")
endif()
message(STATUS "${n} test names, none with printed bytes or blanks")
