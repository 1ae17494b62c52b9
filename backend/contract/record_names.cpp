/*
 * Builds the names and paths of the shared records: SHM_PREFIX plus a suffix gives a name,
 * SHM_FOLDER before it the path, lock and state files included.
 */
#include "tolvan_gripper/record_names.h"

namespace vomu_tolvan_gripper {

std::string recordName(const char* suffix) { return std::string(SHM_PREFIX) + suffix; }

std::string shmPath(const std::string& name) { return SHM_FOLDER + name; }

std::string recordPath(const char* suffix) { return shmPath(recordName(suffix)); }

std::string controllerLockPath() { return recordPath(LOCK_SUFFIX); }

std::string controllerStatePath() { return recordPath(STATE_SUFFIX); }

}  // namespace vomu_tolvan_gripper
