# Device tests: construction, lifecycle, activation, status, commands, remote methods.

add_executable(tolvan_command command_process.cpp)
target_link_libraries(tolvan_command PRIVATE tolvan_gripper_records tolvan_sim_common tolvan_support
  ${CMAKE_DL_LIBS})
tolvan_warnings(tolvan_command)
target_compile_definitions(tolvan_command PRIVATE
  TOLVAN_PLUGIN_PATH="$<TARGET_FILE:tolvan_gripper>")
add_dependencies(tolvan_command tolvan_gripper)

tolvan_add_test(test_device SHM SOURCES test_device.cpp)
tolvan_add_test(test_gripper_control SHM SOURCES test_gripper_control.cpp)
target_compile_definitions(test_gripper_control PRIVATE
  TOLVAN_COMMAND_PATH="$<TARGET_FILE:tolvan_command>")
add_dependencies(test_gripper_control tolvan_command)
tolvan_add_test(test_lifecycle_faults SHM SOURCES test_lifecycle_faults.cpp)
tolvan_add_test(test_remade_records SHM SOURCES test_remade_records.cpp)
tolvan_add_test(test_hostile_shm SHM SOURCES test_hostile_shm.cpp)

# Loads the plug-in by path as a controller does; links only the platform.
add_executable(test_plugin_load test_plugin_load.cpp)
target_link_libraries(test_plugin_load PRIVATE tq3_program_api tolvan_support GTest::gtest
  GTest::gtest_main
  ${CMAKE_DL_LIBS})
tolvan_warnings(test_plugin_load)
target_compile_definitions(test_plugin_load PRIVATE
  TOLVAN_PLUGIN_PATH="$<TARGET_FILE:tolvan_gripper>")
add_dependencies(test_plugin_load tolvan_gripper)
add_test(NAME test_plugin_load COMMAND test_plugin_load)
set_tests_properties(test_plugin_load PROPERTIES TIMEOUT 120)

# The plug-in's dynamic symbol table: its maker, and no other symbol of its own.
add_test(NAME plugin_exports
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:tolvan_gripper>)
set_tests_properties(plugin_exports PROPERTIES TIMEOUT 60)

# Load and fault tests with real processes (label "load"; about half a minute).
tolvan_add_test(test_faults SHM SOURCES test_faults.cpp)
target_compile_definitions(test_faults PRIVATE TOLVAN_COMMAND_PATH="$<TARGET_FILE:tolvan_command>")
add_dependencies(test_faults tolvan_command)
set_tests_properties(test_faults PROPERTIES LABELS load)

tolvan_add_test(test_bad_input SHM SOURCES test_bad_input.cpp)

# Grip-quality figures of a running device and their remote method.
tolvan_add_test(test_grip_statistics_device SHM SOURCES test_grip_statistics_device.cpp)
# Incidents with their traces, and the flight recorder's remote methods.
tolvan_add_test(test_incidents_device SHM SOURCES test_incidents_device.cpp)

# Commands on records that a monitor of another process serves, the names removed or made
# afresh around them; each row in a private shared-memory folder of its own (needs the
# right to mount one, else the rows are skipped).
tolvan_add_test(test_served_records SOURCES test_served_records.cpp)
