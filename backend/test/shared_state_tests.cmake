# Tests of the shared records, the robust cell lock and the polling worker.

# Uses the four machine-wide names, so it holds the tolvan_shm lock.
tolvan_add_test(tolvan_shm_records_test SHM SOURCES test_shm_records.cpp)

# These use names of their own (with the pid): they may run beside any other test.
tolvan_add_test(tolvan_shared_memory_test SOURCES test_shared_memory.cpp)
tolvan_add_test(tolvan_robust_mutex_test SOURCES test_robust_mutex.cpp)
tolvan_add_test(tolvan_periodic_thread_test SOURCES test_periodic_thread.cpp)
# Access by other users (switches user in forked children when run as root).
tolvan_add_test(tolvan_shm_access_test SOURCES test_shm_access.cpp)
# Grip-quality statistics against given timelines; no shared memory.
tolvan_add_test(tolvan_grip_statistics_test SOURCES test_grip_statistics.cpp)
tolvan_add_test(tolvan_flight_recorder_test SOURCES test_flight_recorder.cpp)
# The records' contract: its tables, the state file's text, its exception root.
tolvan_add_test(tolvan_contract_test SOURCES test_contract.cpp)
