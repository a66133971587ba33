# SPDX-License-Identifier: Apache-2.0
# Debian packages (cpack -G DEB in a build directory), one per install
# component, named as Debian names a library's packages:
#   libqorm-client-ver<SONAME version>  runtime: the shared libraries, the broker
#   libqorm-client-ver-dev              dev: headers, static archive, .so links, CMake and
#                                       pkg-config files, the docs and the examples
#   libqorm-platform-testkit-dev        testkit: what only the stand-in has
# The packages install under /usr; the .pc files and the CMake package
# find their prefix from where they lie, so `dpkg -x` into any root works.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libqorm-client-ver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "libqorm_client_ver developers")
set(CPACK_PACKAGE_CONTACT "libqorm_client_ver developers <libqorm-client-ver@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(QORM_WITH_STANDIN)
  list(APPEND CPACK_COMPONENTS_ALL testkit)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(qorm_deb_runtime libqorm-client-ver${PROJECT_VERSION_MAJOR})
set(qorm_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${qorm_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION} (runtime)
 The client library services link to publish and read shared databases,
 with the platform stand-in it runs on and the stand-in's transport broker.")
# Dependencies from the libraries' own NEEDED entries; the stand-in is in
# the same package.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)
# A shlibs file and the ldconfig trigger, as a Debian library package has.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqorm-client-ver-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${qorm_deb_runtime} (= ${qorm_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "${PROJECT_DESCRIPTION} (development files)
 Headers, the static archive, the CMake package and the pkg-config files
 of the client library and of the platform's contract, the service guide
 and the example services.")

set(CPACK_DEBIAN_TESTKIT_PACKAGE_NAME libqorm-platform-testkit-dev)
set(CPACK_DEBIAN_TESTKIT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TESTKIT_PACKAGE_DEPENDS "libqorm-client-ver-dev (= ${qorm_deb_version})")
set(CPACK_COMPONENT_TESTKIT_DESCRIPTION "${PROJECT_DESCRIPTION} (platform stand-in test kit)
 What only the platform stand-in has: the test kit, fake peers, the
 publisher-side SDB API and the service-side queue calls.")

include(CPack)
