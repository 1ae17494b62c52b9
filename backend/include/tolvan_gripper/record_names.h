// The names every process that shares the gripper records agrees on, and where Linux keeps
// them. Nothing here needs the host SDK, so any robot-side tool can include it.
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

/// A record's shared-memory name (without the leading slash): SHM_PREFIX + suffix.
inline std::string recordName(const char* suffix) { return std::string(SHM_PREFIX) + suffix; }
/// The file of a shared-memory name: "/dev/shm/" + name.
inline std::string shmPath(const std::string& name) { return SHM_FOLDER + name; }
/// The file of a record or of the lock or state file, by its suffix.
inline std::string recordPath(const char* suffix) { return shmPath(recordName(suffix)); }
/// "/dev/shm/vomu_tolvan_gripper.tgr.lock"
inline std::string controllerLockPath() { return recordPath(LOCK_SUFFIX); }
/// "/dev/shm/vomu_tolvan_gripper.tgr.state"
inline std::string controllerStatePath() { return recordPath(STATE_SUFFIX); }

}  // namespace vomu_tolvan_gripper
