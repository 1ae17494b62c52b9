# The exported CMake package and the Debian package.
include(CMakePackageConfigHelpers)

set(TOLVAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvan_gripper)
install(EXPORT tolvan_gripper_targets
  FILE tolvan_gripperTargets.cmake
  NAMESPACE tolvan_gripper::
  DESTINATION ${TOLVAN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tolvan_gripperConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvan_gripperConfig.cmake
  INSTALL_DESTINATION ${TOLVAN_CMAKE_DIR})
# 0.x: a minor release may change the records, so only the same minor version matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvan_gripperConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/tolvan_gripperConfig.cmake
  ${PROJECT_BINARY_DIR}/tolvan_gripperConfigVersion.cmake
  DESTINATION ${TOLVAN_CMAKE_DIR})

# cpack -G DEB: one package with the plug-in, the platform stand-in, tolvan-sim, the headers
# and the CMake package.
set(CPACK_PACKAGE_NAME tolvan-gripper)
set(CPACK_PACKAGE_VENDOR "vomu")
set(CPACK_PACKAGE_CONTACT "vomu tolvan gripper maintainers <tolvan-gripper@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Vacuum gripper device plug-in, host SDK stand-in and simulated controller")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
# The shared libraries the programs load, and the headers the installed headers include.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6, libstdc++6, libgcc-s1, libboost-program-options1.74.0, libxmlrpc-c++8v5, libxmlrpc-core-c3, libboost-dev (>= 1.74)")
include(CPack)

# The install test: build the .deb, unpack it into a scratch root, build a consumer project
# against it with find_package and run tolvan-sim demo from the unpacked prefix. Sanitized
# builds are left out: their libraries need the sanitizer runtime in every consumer.
if(BUILD_TESTING AND BUILD_SIM AND NOT SANITIZE)
  add_test(NAME package_install
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/test_package.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/packaging/consumer
            ${PROJECT_BINARY_DIR}/package-test ${PROJECT_VERSION})
  # The demo creates the four shared-memory names.
  set_tests_properties(package_install PROPERTIES
    RESOURCE_LOCK tolvan_shm TIMEOUT 600 LABELS package)
endif()
