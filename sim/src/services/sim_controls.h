// What the simulator's remote methods may see and do of a running controller.
//
// The sim.* methods are given this interface rather than the controller, so the services
// do not depend on the host that owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/load_list.h"
#include "model/vacuum_model.h"
#include "tq3_program_api/cmd_result.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace tolvan_sim {

/// An Error or Exception record the device published.
struct EventEntry {
  std::string kind;  ///< "Error" or "Exception"
  std::string plux;
  std::string cls;
  std::string instance;
  std::int64_t code = 0;
  std::string message;
  double timestamp = 0.0;  ///< seconds since the epoch
};

/// What became of the device's activation when the controller started.
struct ActivationOutcome {
  enum Kind { NONE, OK, FAILED } kind = NONE;  ///< NONE: not attempted (yet)
  std::string error;                           ///< FAILED: the reason; empty otherwise

  /// "ok", "failed" or "none".
  const char* name() const { return kind == OK ? "ok" : kind == FAILED ? "failed" : "none"; }
};

/// The newest events kept, and where they stand among all the device published.
struct EventLog {
  /// Oldest first; the kept events numbered from `since` (or from the oldest kept) on.
  std::vector<EventEntry> entries;
  /// How many events came before the first of `entries` and are no longer kept.
  std::uint64_t dropped = 0;
  /// How many events were published in all: the `since` that asks for only newer ones.
  std::uint64_t next = 0;
};

/// Every call is safe from several server threads at once, as long as the controller runs.
class SimControls {
 public:
  virtual ~SimControls() = default;

  /// The simulated tool board and the vacuum model on it.
  virtual tq3rc_api::SimulatedToolBoard& board() = 0;
  virtual VacuumModel& model() = 0;
  /// The ports of the configured robot generation.
  virtual const GenerationPorts& ports() const = 0;
  /// The payload and tool-load program variables (ten zeros when unassigned).
  virtual LoadValues payload() const = 0;
  virtual LoadValues toolLoad() const = 0;
  /// Publishes HWReady on the bus.
  virtual tq3_program_api::CmdResult<void*> publishHWReady() = 0;
  /// A power loss of the board: outputs dropped, the tool load forgotten, then HWReady.
  virtual tq3_program_api::CmdResult<void*> restartHardware() = 0;
  /// The Error/Exception records the device published, numbered 0, 1, ... in order, from
  /// number `since` on; only the newest ones are kept.
  virtual EventLog events(std::uint64_t since) const = 0;
  /// The outcome of the device's activation at start.
  virtual ActivationOutcome activation() const = 0;
};

}  // namespace tolvan_sim
