# The exported CMake package, the files a Debian user expects beside the programs (licence,
# changelog, man pages, shell completion, service unit, examples) and the Debian packages.
include(CMakePackageConfigHelpers)

# Install components, one per Debian package:
#   plugin           tolvan-gripper           the plug-in module
#   tq3rc_api        libtq3rc-api0.4          the I/O service stand-in
#   tq3_program_api  libtq3-program-api0.4    the host SDK stand-in
#   dev              tolvan-gripper-dev       headers, link names, the contract's archive, the
#                                             CMake package, C++ example
#   sim              tolvan-sim               the simulated controller, its page, man page,
#                                             completion, service unit, Python example
set(TOLVAN_ABI ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(TOLVAN_PACKAGE_plugin tolvan-gripper)
set(TOLVAN_PACKAGE_tq3rc_api libtq3rc-api${TOLVAN_ABI})
set(TOLVAN_PACKAGE_tq3_program_api libtq3-program-api${TOLVAN_ABI})
set(TOLVAN_PACKAGE_dev tolvan-gripper-dev)
set(TOLVAN_PACKAGE_sim tolvan-sim)
set(TOLVAN_COMPONENTS plugin tq3rc_api tq3_program_api dev)
if(BUILD_SIM)
  list(APPEND TOLVAN_COMPONENTS sim)
endif()

set(TOLVAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvan_gripper)
install(EXPORT tolvan_gripper_targets
  FILE tolvan_gripperTargets.cmake
  NAMESPACE tolvan_gripper::
  DESTINATION ${TOLVAN_CMAKE_DIR}
  COMPONENT dev)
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
  DESTINATION ${TOLVAN_CMAKE_DIR}
  COMPONENT dev)

# --- Licence and changelog, in every package's doc folder --------------------------------
set(TOLVAN_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
# The Debian revision comes from the changelog's top entry, which must be this version's.
file(STRINGS ${TOLVAN_DEBIAN_DIR}/changelog TOLVAN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT TOLVAN_CHANGELOG_TOP MATCHES "^tolvan-gripper \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the top entry is not version "
    "${PROJECT_VERSION}-N: ${TOLVAN_CHANGELOG_TOP}")
endif()
set(TOLVAN_DEBIAN_REVISION ${CMAKE_MATCH_1})
find_program(TOLVAN_GZIP gzip REQUIRED)
set(TOLVAN_GENERATED ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${TOLVAN_GENERATED})
add_custom_command(OUTPUT ${TOLVAN_GENERATED}/changelog.Debian.gz
  COMMAND ${TOLVAN_GZIP} -9n -c ${TOLVAN_DEBIAN_DIR}/changelog > ${TOLVAN_GENERATED}/changelog.Debian.gz
  DEPENDS ${TOLVAN_DEBIAN_DIR}/changelog
  VERBATIM)
# The user-facing changelog, as Debian names an upstream one.
add_custom_command(OUTPUT ${TOLVAN_GENERATED}/changelog.gz
  COMMAND ${TOLVAN_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${TOLVAN_GENERATED}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
set(TOLVAN_PACKAGE_FILES ${TOLVAN_GENERATED}/changelog.Debian.gz ${TOLVAN_GENERATED}/changelog.gz)
# What lintian is told to accept, each tag with its reason: the common list in every
# package, the library list also in the library packages.
file(READ ${TOLVAN_DEBIAN_DIR}/common.lintian-overrides TOLVAN_OVERRIDES_COMMON)
file(READ ${TOLVAN_DEBIAN_DIR}/library.lintian-overrides TOLVAN_OVERRIDES_LIBRARY)
foreach(component IN LISTS TOLVAN_COMPONENTS)
  set(package ${TOLVAN_PACKAGE_${component}})
  install(FILES ${TOLVAN_DEBIAN_DIR}/copyright ${TOLVAN_GENERATED}/changelog.Debian.gz
    ${TOLVAN_GENERATED}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
  set(overrides "${TOLVAN_OVERRIDES_COMMON}")
  if(component MATCHES "^tq3")
    string(APPEND overrides "${TOLVAN_OVERRIDES_LIBRARY}")
  endif()
  # A package's own list, each tag with its reason.
  if(EXISTS ${TOLVAN_DEBIAN_DIR}/${component}.lintian-overrides)
    file(READ ${TOLVAN_DEBIAN_DIR}/${component}.lintian-overrides own)
    string(APPEND overrides "${own}")
  endif()
  file(WRITE ${TOLVAN_GENERATED}/overrides/${package} "${overrides}")
  install(FILES ${TOLVAN_GENERATED}/overrides/${package}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    COMPONENT ${component})
endforeach()

# --- The C++ example, beside the headers it builds against -------------------------------
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/cpp/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TOLVAN_PACKAGE_dev}/examples/cpp
  COMPONENT dev)

# --- Programs: man page, completion, service unit ---------------------------------------
if(BUILD_SIM)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/python/gripper_client.py
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TOLVAN_PACKAGE_sim}/examples/python
    COMPONENT sim)
  # The user guides (the simulator's, the integrator's, monitoring with its rules), which the
  # man pages point to.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/tolvan-sim.md ${PROJECT_SOURCE_DIR}/docs/integrator.md
    ${PROJECT_SOURCE_DIR}/docs/monitoring.md ${PROJECT_SOURCE_DIR}/docs/platform.md
    ${PROJECT_SOURCE_DIR}/docs/tolvan-sim-page.png ${PROJECT_SOURCE_DIR}/docs/tolvan-sim-quality.png
    ${PROJECT_SOURCE_DIR}/docs/tolvan-sim-incident.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TOLVAN_PACKAGE_sim}
    COMPONENT sim)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/monitoring/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TOLVAN_PACKAGE_sim}/monitoring
    COMPONENT sim)

  # Programs and their subcommands (for the man page's COMMANDS section).
  set(TOLVAN_PROGRAMS tolvan-sim)
  set(TOLVAN_SUBCOMMANDS_tolvan-sim run client inspect demo)
  set(TOLVAN_SUMMARY_tolvan-sim "simulated robot controller for the tolvan vacuum gripper")
  # Lands with the exporter when it is merged.
  if(TARGET tolvan-exporter)
    list(APPEND TOLVAN_PROGRAMS tolvan-exporter)
    set(TOLVAN_SUBCOMMANDS_tolvan-exporter "")
    set(TOLVAN_SUMMARY_tolvan-exporter "metrics exporter for the tolvan vacuum gripper")
    install(TARGETS tolvan-exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  endif()

  # Sanitized programs are not packaged, and may not even start outside the test runner
  # (ThreadSanitizer needs narrow address randomisation): no man pages from them.
  if(NOT SANITIZE)
    find_program(TOLVAN_HELP2MAN help2man)
    if(NOT TOLVAN_HELP2MAN)
      message(STATUS "help2man not found: no man pages (bash scripts/deps.sh test installs it)")
    endif()
  endif()
  foreach(program IN LISTS TOLVAN_PROGRAMS)
    if(TOLVAN_HELP2MAN AND NOT SANITIZE)
      set(page ${TOLVAN_GENERATED}/${program}.1.gz)
      # Sections help2man cannot read from --help (FILES, SEE ALSO), when written.
      set(extra ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m)
      if(NOT EXISTS ${extra})
        set(extra "")
      endif()
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${TOLVAN_HELP2MAN} -DGZIP=${TOLVAN_GZIP}
                -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
                "-DSUMMARY=${TOLVAN_SUMMARY_${program}}"
                "-DSUBCOMMANDS=${TOLVAN_SUBCOMMANDS_${program}}"
                -DWORK_DIR=${TOLVAN_GENERATED} -DOUTPUT=${page} -DVERSION=${PROJECT_VERSION}
                "-DEXTRA_SECTIONS=${extra}"
                -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
        DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake ${extra}
        VERBATIM)
      list(APPEND TOLVAN_PACKAGE_FILES ${page})
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
    endif()
    # One completion script serves every program; bash looks it up by the program's name.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/tolvan
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      RENAME ${program}
      COMPONENT sim)
  endforeach()

  # The service units start /usr/bin programs and read /etc/default files, so they belong to
  # the package only (cmake --install leaves them out; --component sim adds them), as does
  # the service's system user. Each unit in packaging/systemd/ named here gets the
  # package's enable, stop and purge hooks: a new unit only needs its name in this list.
  set(TOLVAN_UNITS_sim tolvan-sim.service)
  if(TARGET tolvan-exporter)
    list(APPEND TOLVAN_UNITS_sim tolvan-exporter.service)
  endif()
  set(TOLVAN_SYSUSERS_sim tolvan-sim.conf)
  set(TOLVAN_USER_sim tolvan-sim)
  foreach(unit IN LISTS TOLVAN_UNITS_sim)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}
      DESTINATION lib/systemd/system
      COMPONENT sim EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers/${TOLVAN_SYSUSERS_sim}
    DESTINATION lib/sysusers.d
    COMPONENT sim EXCLUDE_FROM_ALL)
  # The maintainer scripts, written for these units and this user.
  set(TOLVAN_PACKAGE ${TOLVAN_PACKAGE_sim})
  list(JOIN TOLVAN_UNITS_sim " " TOLVAN_UNITS)
  set(TOLVAN_SYSUSERS ${TOLVAN_SYSUSERS_sim})
  set(TOLVAN_USER ${TOLVAN_USER_sim})
  set(TOLVAN_SIM_SCRIPTS "")
  foreach(script postinst prerm postrm)
    configure_file(${TOLVAN_DEBIAN_DIR}/sim/${script}.in ${TOLVAN_GENERATED}/sim/${script} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
    list(APPEND TOLVAN_SIM_SCRIPTS ${TOLVAN_GENERATED}/sim/${script})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/tolvan-sim.default
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TOLVAN_PACKAGE_sim}/examples
    COMPONENT sim)
  # The exporter's options file (its unit is in the list above); with it the monitoring guide,
  # the rules, the Prometheus configuration and an example targets file.
  if(TARGET tolvan-exporter)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/tolvan-exporter.default
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TOLVAN_PACKAGE_sim}/examples
      COMPONENT sim)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/monitoring.md
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TOLVAN_PACKAGE_sim}
      COMPONENT sim)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/monitoring/prometheus.yml
      ${PROJECT_SOURCE_DIR}/docs/monitoring/tolvan_gripper_rules.yml
      ${PROJECT_SOURCE_DIR}/docs/monitoring/tolvan-cells.json
      ${PROJECT_SOURCE_DIR}/docs/monitoring/grafana-dashboard.json
      ${PROJECT_SOURCE_DIR}/docs/monitoring/web-config.yml
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TOLVAN_PACKAGE_sim}/monitoring
      COMPONENT sim)
  endif()
endif()
add_custom_target(tolvan_package_files ALL DEPENDS ${TOLVAN_PACKAGE_FILES})

# --- cpack -G DEB: one package per component --------------------------------------------
set(CPACK_PACKAGE_NAME tolvan-gripper)
set(CPACK_PACKAGE_VENDOR "vomu")
set(CPACK_PACKAGE_CONTACT "vomu tolvan gripper team <tolvan-gripper@vomu.example>")
# No project-wide summary: CPack would put it first in every package's description. Each
# package's synopsis is the first line of its own description below.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TOLVAN_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOLVAN_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE tolvan-gripper)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies from the binaries (dpkg-shlibdeps); the project's own libraries are
# not installed yet while packaging, so they are looked up in the build tree and their
# packages named through the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# shlibs files for the libraries; ldconfig runs from the trigger they activate.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Debug information stays in the build tree; cmake --install --strip installs the same files.
set(CPACK_STRIP_FILES ON)

foreach(component IN LISTS TOLVAN_COMPONENTS)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${TOLVAN_PACKAGE_${component}})
  set(CPACK_DEBIAN_${C}_FILE_NAME DEB-DEFAULT)
endforeach()

set(CPACK_DEBIAN_TQ3RC_API_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TQ3RC_API_PACKAGE_CONTROL_EXTRA ${TOLVAN_DEBIAN_DIR}/library/triggers)
set(CPACK_DEBIAN_TQ3RC_API_DESCRIPTION "I/O service stand-in of the tolvan gripper's controller
This library stands in for the robot controller's I/O service: tool board
port ids, GPIO writes and input reads, backed by a simulated tool board.
The tolvan gripper plug-in and its simulated controller run against it.")

set(CPACK_DEBIAN_TQ3_PROGRAM_API_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TQ3_PROGRAM_API_PACKAGE_CONTROL_EXTRA ${TOLVAN_DEBIAN_DIR}/library/triggers)
set(CPACK_COMPONENT_TQ3_PROGRAM_API_DEPENDS tq3rc_api)
set(CPACK_DEBIAN_TQ3_PROGRAM_API_DESCRIPTION "host SDK stand-in of the tolvan gripper's controller
This library stands in for the robot controller's plug-in host SDK: the
maker registry, bundle base classes, command table, program variables,
event bus and XML-RPC registry that the tolvan gripper plug-in uses.")

set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_PLUGIN_DEPENDS tq3_program_api tq3rc_api)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "vacuum gripper device plug-in for a robot controller
libtolvan_gripper drives a vacuum gripper on the robot's tool board: power,
grip and release outputs and a part-held input polled every 10 ms, grip
and release commands for robot programs, status queries, payload tracking
and XML-RPC methods for a front end. Host processes share one gripper state
through POSIX shared memory. A controller loads the module by path.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS plugin tq3_program_api tq3rc_api)
if(BUILD_SIM)
  # The exported CMake targets name tolvan-sim, so its file must be there.
  list(APPEND CPACK_COMPONENT_DEV_DEPENDS sim)
endif()
# The installed headers include Boost's; no binary shows that to dpkg-shlibdeps.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libboost-dev (>= 1.74)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files for the tolvan vacuum gripper plug-in
Headers of the gripper's shared records and device and of the controller
SDK stand-ins, their link names, the records' contract as a static library
(libtolvan_contract.a), and the CMake package: find_package(tolvan_gripper)
gives the contract, the records, the plug-in, the platform libraries and
tolvan-sim as imported targets. Includes a C++ example.")

set(CPACK_DEBIAN_SIM_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_SIM_DEPENDS plugin tq3_program_api tq3rc_api)
set(CPACK_DEBIAN_SIM_DESCRIPTION "simulated robot controller for the tolvan vacuum gripper
tolvan-sim loads the tolvan gripper plug-in the way the controller does and
runs it against a simulated gripper: a controller with commands on standard
input and XML-RPC over HTTP, a browser page, a second host process, a record
inspector and a demo. Ships a systemd unit (tolvan-sim.service) and a Python
example.")

# Maintainer scripts 0755 whatever the build tree's umask made them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SIM_PACKAGE_CONTROL_EXTRA ${TOLVAN_SIM_SCRIPTS})
# The maintainer scripts call systemd-sysusers, deb-systemd-helper and userdel.
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS
  "systemd | systemd-standalone-sysusers, init-system-helpers (>= 1.54~), passwd")

include(CPack)

# The package test: build the packages, check them with lintian, unpack them into a scratch
# root, then run the programs, the man page, the completion and the examples from there.
# Sanitized builds are left out: their libraries need the sanitizer runtime in every consumer.
if(BUILD_TESTING AND BUILD_SIM AND NOT SANITIZE)
  add_test(NAME package_install
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/test_package.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/package-test
            ${PROJECT_VERSION})
  # The demo and the examples create the four shared-memory names.
  set_tests_properties(package_install PROPERTIES
    RESOURCE_LOCK tolvan_shm TIMEOUT 600 LABELS package)
endif()
