// The four shared gripper records: their names, what they hold and their byte layout.
//
// This is the contract between every process that maps the records (the plug-in in each
// host process, and robot-side tools that read or post through them). Names, sizes and
// offsets are fixed: a process built against another layout would misread the others.
//
//   name                                         record          bytes
//   vomu_tolvan_gripper.tgr.load                 LoadRecord        120
//   vomu_tolvan_gripper.tgr.status               StatusRecord       48
//   vomu_tolvan_gripper.tgr.action               ActionRecord       48
//   vomu_tolvan_gripper.tgr.request_increment    CounterRecord      48
//
// Each name is SHM_PREFIX followed by one suffix below; the POSIX object is that name with
// a leading slash (on Linux a file in /dev/shm), permission bits 0644.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "tolvan_gripper/record_names.h"
#include "tolvan_gripper/shared_memory.h"

namespace vomu_tolvan_gripper {

/// Gripper status as published by the monitor. Stored as a signed 32-bit value.
enum GripperStatus : std::int32_t {
  IDLE_OR_ERROR = 0,  ///< nothing published yet
  RELEASED = 1,       ///< input reads 12.0 or lower
  NO_PART = 2,        ///< a grip ended with no part held
  GRIPPED = 3,        ///< input reads above 12.0
  STATUS_ERROR = 4    ///< input not found among the controller's records
};

/// The enumerator's name of a status value: "IDLE_OR_ERROR", "RELEASED", "NO_PART",
/// "GRIPPED" or "STATUS_ERROR". Any thread; throws nothing.
/// @param status a value as the status record holds it (any 32-bit value).
/// @return the name, a static string; null for a value that is no status.
const char* statusName(std::int32_t status) noexcept;

/// A status value as text for people: its name (statusName()), or "UNKNOWN(7)" for a value
/// that is no status. Any thread.
/// @throw std::bad_alloc when the text cannot be allocated.
std::string statusText(std::int32_t status);

/// The codes of remoteStatusCode().
enum RemoteStatusCode : std::int32_t {
  REMOTE_NONE = 0,
  REMOTE_GRIPPED = 1,
  REMOTE_NO_PART = 2,
  REMOTE_RELEASED = 3
};

/// The status code the remote method "getStatus" reports for a published status: 1 gripped,
/// 2 no part, 3 released, 0 for anything else (nothing published yet). STATUS_ERROR never
/// reaches it: reading that status fails, and getStatus answers {success: 0} instead; a
/// reader that holds a copy of the record tells that case apart itself. Any thread; throws
/// nothing.
/// @param status the status as the status record holds it.
/// @return one of RemoteStatusCode; REMOTE_NONE for IDLE_OR_ERROR, STATUS_ERROR and any
/// value that is no status.
std::int32_t remoteStatusCode(GripperStatus status) noexcept;

/// Action posted by a command for the monitor. Stored as a signed 32-bit value.
enum GripperAction : std::int32_t { GRIP = 0, RELEASE = 1, NONE = 2 };

/// The enumerator's name of an action value: "GRIP", "RELEASE" or "NONE". Any thread;
/// throws nothing.
/// @param action a value as the action record holds it (any 32-bit value).
/// @return the name, a static string; null for a value that is no action.
const char* actionName(std::int32_t action) noexcept;

/// An action value as text for people: its name (actionName()), or "UNKNOWN(7)" for a value
/// that is no action. Any thread.
/// @throw std::bad_alloc when the text cannot be allocated.
std::string actionText(std::int32_t action);

/// A payload in a form that can live in shared memory: ten doubles, no pointers. The
/// conversions to and from the host's Load are in load_conversion.h.
struct LoadData {
  double mass = 0.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  // The zero load: mass 0, centre (0, 0, 0), inertia diagonal 0.001.
  double xx = 0.001;
  double yy = 0.001;
  double zz = 0.001;
  double xy = 0.0;
  double xz = 0.0;
  double yz = 0.0;
};

/// A process killed while copying a payload may leave it half-written; the next holder of
/// the lock resets it to the zero load rather than hand a torn payload to the robot.
template <>
struct OwnerDiedRepair<LoadData> {
  static void apply(LoadData& value) { value = LoadData(); }
};

/// The four shared records, by what they hold.
using LoadRecord = SynchronizedData<LoadData>;
using StatusRecord = SynchronizedData<GripperStatus>;
using ActionRecord = SynchronizedData<GripperAction>;
using CounterRecord = SynchronizedIncrement;

// The byte layout every process that maps the records relies on.
static_assert(sizeof(LoadData) == 80, "payload is ten doubles");
static_assert(sizeof(SynchronizedData<LoadData>) == 120, "load record is 120 bytes");
static_assert(sizeof(SynchronizedData<GripperStatus>) == 48, "status record is 48 bytes");
static_assert(sizeof(SynchronizedData<GripperAction>) == 48, "action record is 48 bytes");
static_assert(sizeof(SynchronizedIncrement) == 48, "counter record is 48 bytes");
static_assert(offsetof(LoadData, mass) == 0 && offsetof(LoadData, x) == 8 &&
                  offsetof(LoadData, y) == 16 && offsetof(LoadData, z) == 24 &&
                  offsetof(LoadData, xx) == 32 && offsetof(LoadData, yy) == 40 &&
                  offsetof(LoadData, zz) == 48 && offsetof(LoadData, xy) == 56 &&
                  offsetof(LoadData, xz) == 64 && offsetof(LoadData, yz) == 72,
              "payload fields at their offsets");
static_assert(offsetof(SynchronizedData<LoadData>, mutex_) == 80, "load mutex at 80");
static_assert(offsetof(SynchronizedData<GripperStatus>, data_) == 0 &&
                  offsetof(SynchronizedData<GripperStatus>, mutex_) == 8,
              "status value at 0, mutex at 8");
static_assert(offsetof(SynchronizedData<GripperAction>, data_) == 0 &&
                  offsetof(SynchronizedData<GripperAction>, mutex_) == 8,
              "action value at 0, mutex at 8");
static_assert(offsetof(SynchronizedIncrement, data_) == 0 &&
                  offsetof(SynchronizedIncrement, mutex_) == 8,
              "counter at 0, mutex at 8");
static_assert(sizeof(GripperStatus) == 4 && sizeof(GripperAction) == 4, "32-bit enumerations");
static_assert(std::is_standard_layout<SynchronizedData<LoadData>>::value &&
                  std::is_standard_layout<SynchronizedData<GripperStatus>>::value &&
                  std::is_standard_layout<SynchronizedData<GripperAction>>::value &&
                  std::is_standard_layout<SynchronizedIncrement>::value,
              "records are standard layout");
static_assert(std::is_trivially_copyable<LoadData>::value &&
                  std::is_trivially_copyable<GripperStatus>::value &&
                  std::is_trivially_copyable<GripperAction>::value,
              "cell values are plain copies");

}  // namespace vomu_tolvan_gripper
