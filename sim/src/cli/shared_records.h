// Reading the four shared records from outside the plug-in, without changing them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/load_list.h"
#include "host/controller_lock.h"

namespace tolvan_sim {

/// A copy of the four records, taken one record at a time under each record's own lock.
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
  /// The payload's last writer died holding its lock; reading reset it to the zero load,
  /// as every reader of the record does.
  bool payload_reset = false;
};

/// Whether any of the four names exists in /dev/shm.
bool anySharedName();
/// Whether a record exists that this user may not open for reading and writing (the
/// records are 0644: only their owner may map them as a host does).
bool sharedNamesDenied();

/// Maps the four records and copies them out; never throws (failures are in the kind).
RecordsSnapshot readRecords();

/// The number "getStatus" reports for a record value (1 gripped, 2 no part, 3 released,
/// 0 idle), or -1 for STATUS_ERROR, which getStatus answers with {success: 0}.
int remoteStatusCode(std::int32_t record_status);

/// Name of the status the four query answers describe ("RELEASED", ...).
std::string statusFromQueries(double released, double gripped, double no_part, double error);

/// "mass=0.4 kg, cog x=0 y=0 z=0.03 m, inertia xx=... yz=... kg·m²"
std::string describeLoad(const LoadValues& load);

/// The snapshot as lines of text (the controller line first).
std::vector<std::string> recordsText(const RecordsSnapshot& records,
                                     const ControllerState& controller);
/// The snapshot as one JSON object, the one `inspect --json` prints.
std::string recordsJson(const RecordsSnapshot& records, const ControllerState& controller);
/// {"pid": N or null, "running": bool, "state": "..."}
std::string controllerJson(const ControllerState& controller);

}  // namespace tolvan_sim
