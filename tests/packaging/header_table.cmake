# SPDX-License-Identifier: Apache-2.0
# Compiles every public header on its own, as the first and only include of
# a translation unit, with one compiler and one language standard.
# Usage: cmake -DCOMPILER=<cc> -DLANG=<c|c++> -DSTD=<c99|...|c++20>
#              -DINCLUDE_DIRS=<dir;dir> -DWORK=<dir> -P header_table.cmake
# Every header found below each include dir (*.h) is compiled.
cmake_minimum_required(VERSION 3.25)
foreach(v COMPILER LANG STD INCLUDE_DIRS WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} not set")
  endif()
endforeach()

set(flags -std=${STD} -Wall -Wextra -pedantic -Werror -fsyntax-only)
set(includes "")
set(headers "")
foreach(dir ${INCLUDE_DIRS})
  list(APPEND includes -I${dir})
  file(GLOB_RECURSE found RELATIVE ${dir} ${dir}/*.h)
  list(APPEND headers ${found})
endforeach()
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no headers below ${INCLUDE_DIRS}")
endif()

if(LANG STREQUAL "c")
  set(ext c)
else()
  set(ext cpp)
endif()
file(MAKE_DIRECTORY ${WORK})
set(failed "")
foreach(h ${headers})
  string(MAKE_C_IDENTIFIER "${h}" id)
  set(tu ${WORK}/${id}.${ext})
  # The declaration keeps a header of macros only from leaving an empty unit.
  file(WRITE ${tu} "#include \"${h}\"\nint header_table_unit(void);\n")
  execute_process(COMMAND ${COMPILER} -x ${LANG} ${flags} ${includes} ${tu}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(APPEND failed ${h})
    message("${h} (${STD}):\n${out}")
  endif()
endforeach()
list(LENGTH headers n)
if(failed)
  list(LENGTH failed nf)
  message(FATAL_ERROR "${nf} of ${n} headers fail alone with ${COMPILER} -std=${STD}: ${failed}")
endif()
message(STATUS "${n} headers compile alone with ${COMPILER} -std=${STD}")
