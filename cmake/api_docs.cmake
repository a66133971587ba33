# SPDX-License-Identifier: Apache-2.0
# The API reference of the public headers (Doxygen, docs/api/Doxyfile.in):
# target qorm_api_docs writes <build>/api-docs/html; a warning fails it.
# The test api_reference_no_warnings builds it in the test run.
find_package(Doxygen QUIET)
set(QORM_API_DOCS_DIR ${PROJECT_BINARY_DIR}/api-docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/api/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
if(DOXYGEN_FOUND)
  add_custom_target(qorm_api_docs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QORM_API_DOCS_DIR}
    COMMAND ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "API reference into ${QORM_API_DOCS_DIR}/html"
    VERBATIM)
else()
  message(STATUS "Doxygen not found (Debian package doxygen): no API reference (target qorm_api_docs)")
endif()
if(QORM_BUILD_TESTS)
  add_test(NAME api_reference_no_warnings
    COMMAND ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile)
  set_tests_properties(api_reference_no_warnings PROPERTIES LABELS unit TIMEOUT 300)
  if(NOT DOXYGEN_FOUND)
    # Reported as not run rather than passed where Doxygen is missing.
    set_tests_properties(api_reference_no_warnings PROPERTIES DISABLED ON)
  endif()
endif()
