# Install rules, the CMake package (find_package(qorm_client_ver)) and the
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS qorm_client_ver qorm_client_ver_static qorm_platform
  EXPORT qorm_client_verTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qorm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT qorm_client_verTargets NAMESPACE qorm::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qorm_client_ver)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qorm_client_verConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorm_client_verConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qorm_client_ver)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorm_client_verConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorm_client_verConfig.cmake
  ${PROJECT_BINARY_DIR}/qorm_client_verConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qorm_client_ver)

configure_file(${PROJECT_SOURCE_DIR}/cmake/qorm_client_ver.pc.in ${PROJECT_BINARY_DIR}/qorm_client_ver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qorm_client_ver.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
