# SPDX-License-Identifier: Apache-2.0
# Install rules, the CMake package (find_package(qorm_client_ver)) and the
# pkg-config files.
#
#   lib/                       libqorm_client_ver.so.1, libqorm_client_ver.a, libqorm_platform.so.1
#   include/qorm/              the library's headers
#   include/qorm_platform/     the platform's contract headers (platform/*.h): what the library calls
#   include/qorm_platform_testkit/  what only the stand-in has (platform/*.h: test kit, peers,
#                              publisher API, service queues), install component "testkit"
#   libexec/qorm_client_ver/   the cross-process transport's broker
#   lib/cmake/qorm_client_ver/ targets qorm::qorm_client_ver, qorm::qorm_client_ver_static, qorm::qorm_platform,
#                              qorm::qorm_platform_testkit
#   lib/pkgconfig/             qorm_client_ver.pc, qorm_client_ver_static.pc, qorm_platform.pc,
#                              qorm_platform_testkit.pc
#   share/doc/qorm_client_ver/ README, LICENSE, CHANGELOG, guide and notes, examples/
#
# Install components (one Debian package each, cmake/packaging.cmake):
#   runtime  the shared libraries and the broker
#   dev      headers, the static archive, the .so links, CMake and pkg-config files, docs
#   testkit  what only the stand-in has
include(CMakePackageConfigHelpers)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME dev)

# With another platform (QORM_PLATFORM_TARGET) only the library is
# installed; the platform installs itself.
set(qorm_installed_targets qorm_client_ver qorm_client_ver_static)
set(qorm_pc_files qorm_client_ver qorm_client_ver_static)
if(QORM_WITH_STANDIN)
  list(APPEND qorm_installed_targets qorm_platform qorm_platform_testkit)
  list(APPEND qorm_pc_files qorm_platform qorm_platform_testkit)
endif()
install(TARGETS ${qorm_installed_targets}
  EXPORT qorm_client_verTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qorm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(QORM_WITH_STANDIN)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qorm_platform)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/testkit/include/platform
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qorm_platform_testkit COMPONENT testkit)
endif()

set(QORM_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})
install(EXPORT qorm_client_verTargets NAMESPACE qorm:: DESTINATION ${QORM_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qorm_client_verConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorm_client_verConfig.cmake
  INSTALL_DESTINATION ${QORM_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorm_client_verConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorm_client_verConfig.cmake
  ${PROJECT_BINARY_DIR}/qorm_client_verConfigVersion.cmake
  DESTINATION ${QORM_CMAKEDIR})

# The .pc files find the prefix from where they lie (${pcfiledir}), so the
# installed tree can be given any --prefix or be moved as a whole. With an
# absolute libdir or includedir they name those directories as given.
set(QORM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(QORM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QORM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QORM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH pc_to_prefix "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(QORM_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QORM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(QORM_PC_PRIVATE_LIBS "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND QORM_PC_PRIVATE_LIBS " -l${lib}")
endforeach()
foreach(pc ${qorm_pc_files})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  set(pc_component dev)
  if(pc STREQUAL "qorm_platform_testkit")
    set(pc_component testkit)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${pc_component})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
# The quickstart's programs and the example services beside the guide.
install(FILES ${PROJECT_SOURCE_DIR}/docs/quickstart/quick.h ${PROJECT_SOURCE_DIR}/docs/quickstart/quick_publisher.c
  ${PROJECT_SOURCE_DIR}/docs/quickstart/quick_subscriber.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/quickstart)
install(FILES ${PROJECT_SOURCE_DIR}/examples/publisher.c ${PROJECT_SOURCE_DIR}/examples/subscriber.c
  ${PROJECT_SOURCE_DIR}/examples/vdcmgr.c ${PROJECT_SOURCE_DIR}/examples/example_service.h
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/standalone/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/standalone)

include(${PROJECT_SOURCE_DIR}/cmake/packaging.cmake)
