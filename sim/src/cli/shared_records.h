// Reading the four shared records from outside the plug-in, without changing them, and
// their text and JSON forms.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/load_list.h"
#include "host/controller_lock.h"

namespace tolvan_sim {

/// A copy of the four records, mapped read-only and copied one record at a time without
/// taking their locks (a copy is kept when two agree; a lock held all through a bounded
/// wait is reported in `held`).
struct RecordsSnapshot {
  enum Kind {
    READ,               ///< all four were read
    MISSING,            ///< at least one name does not exist
    PERMISSION_DENIED,  ///< they exist but this user may not map them
    FAILED,             ///< mapped, but reading failed
  } kind = MISSING;
  std::vector<std::string> problems;  ///< one line per name that could not be mapped
  std::string error;                  ///< when FAILED

  std::int32_t status = 0;
  std::int32_t action = 0;
  std::uint64_t request_increment = 0;
  LoadValues payload{};
  /// The payload's last writer died holding its lock; it reads as the zero load (the next
  /// process that takes the lock resets it; this read changed nothing).
  bool payload_reset = false;
  /// "status record's lock is held by thread N ...": records copied while a lock stayed held.
  std::vector<std::string> held;
  uid_t owner = static_cast<uid_t>(-1);  ///< the records' owner, when READ
};

/// Whether any of the four names exists in /dev/shm.
bool anySharedName();
/// Whether the records belong to another user (and this one is not root): this user may
/// read them but not post through them.
bool sharedNamesForeign();

/// Whether the records (when read) belong to this user or root, the only owners a reader
/// believes; true when they were not read.
bool recordsTrusted(const RecordsSnapshot& records);
/// "/dev/shm/vomu_tolvan_gripper.tgr.load and the other three records belong to uid N".
std::string sharedStateOwner(uid_t owner);

/// Maps the four records read-only and copies them out; never throws (failures are in the
/// kind), never waits longer than about half a second per held record lock.
RecordsSnapshot readRecords();

/// Name of the status the four query answers describe ("RELEASED", ...).
std::string statusFromQueries(double released, double gripped, double no_part, double error);

/// "mass=0.4 kg, cog x=0 y=0 z=0.03 m, inertia xx=... yz=... kg·m²"
std::string describeLoad(const LoadValues& load);

/// The snapshot as lines of text (the controller line first).
std::vector<std::string> recordsText(const RecordsSnapshot& records,
                                     const ControllerState& controller);
/// The snapshot as one JSON object, the one `inspect --json` prints.
std::string recordsJson(const RecordsSnapshot& records, const ControllerState& controller);
/// {"pid": N or null, "running": bool, "phase": "running", "state": "running (pid N)",
///  "activation_error": "", "xmlrpc_port": N}; `records_exist` chooses the state text.
std::string controllerJson(const ControllerState& controller, bool records_exist);

}  // namespace tolvan_sim
