// The names every process that shares the gripper records agrees on, and where Linux keeps
// them. Nothing here needs the host SDK, so any robot-side tool can include it (and link
// tolvan_gripper::contract).
#pragma once

#include <array>
#include <string>

namespace vomu_tolvan_gripper {

/// Prefix of the four shared-memory names (and of the controller's lock and state files).
constexpr const char* SHM_PREFIX = "vomu_tolvan_gripper.tgr";
/// Name suffixes of the four records.
constexpr const char* LOAD_RECORD_SUFFIX = ".load";
constexpr const char* STATUS_RECORD_SUFFIX = ".status";
constexpr const char* ACTION_RECORD_SUFFIX = ".action";
constexpr const char* COUNTER_RECORD_SUFFIX = ".request_increment";
/// The four suffixes in the order the device creates, attaches and removes the records.
constexpr std::array<const char*, 4> RECORD_SUFFIXES = {
    LOAD_RECORD_SUFFIX, STATUS_RECORD_SUFFIX, ACTION_RECORD_SUFFIX, COUNTER_RECORD_SUFFIX};
/// Suffixes of the controller's lock file and of the state file it publishes.
constexpr const char* LOCK_SUFFIX = ".lock";
constexpr const char* STATE_SUFFIX = ".state";

/// The folder where Linux keeps POSIX shared-memory objects, with its trailing slash.
constexpr const char* SHM_FOLDER = "/dev/shm/";

// Each call below builds its text and touches no file: any thread, at any time. Each
// throws std::bad_alloc only, when the text cannot be allocated.

/// A record's shared-memory name, without the leading slash: SHM_PREFIX followed by
/// `suffix` ("vomu_tolvan_gripper.tgr.status" for STATUS_RECORD_SUFFIX).
/// @param suffix one of the suffixes above.
std::string recordName(const char* suffix);

/// The file that holds the shared-memory object of `name`: SHM_FOLDER followed by `name`
/// ("/dev/shm/vomu_tolvan_gripper.tgr.status").
/// @param name a shared-memory name without the leading slash.
std::string shmPath(const std::string& name);

/// The file of a record, or of the lock or state file, by its suffix:
/// shmPath(recordName(suffix)).
std::string recordPath(const char* suffix);

/// The controller's lock file: "/dev/shm/vomu_tolvan_gripper.tgr.lock".
std::string controllerLockPath();

/// The controller's state file: "/dev/shm/vomu_tolvan_gripper.tgr.state".
std::string controllerStatePath();

}  // namespace vomu_tolvan_gripper
