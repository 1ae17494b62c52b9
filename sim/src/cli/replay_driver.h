// `run --replay FILE`: a recorded vacuum trace played back into a running controller, so the
// plug-in meets the same input and the same commands again.
//
// From the replay's start the simulated tool board's gripped input reads each row's volts
// from half a period before the row's time on (times relative to the first row; a first
// run longer than LEAD_IN_MS is played from its last LEAD_IN_MS), and no record while a
// row has none. Each row whose tick took an action has that command (grip or release)
// posted through the controller's own "setGripper" at the same moment. So the monitor's
// reading nearest each recorded one meets its level, and its tick nearest the recorded
// action takes the command, whatever the phase of its ticks; a command taken later or
// sooner moves the rest of the timeline to the tick that took it. A trace that begins with an
// output already on posts the command that switched it at the start. After the last
// row's readings the vacuum model takes the input over again from the last level, with a
// part under the cup when that level is above the threshold, and the run goes on as usual.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>

#include "host/controller.h"
#include "model/trace_file.h"
#include "model/vacuum_model.h"
#include "services/sim_controls.h"

namespace tolvan_sim {

/// The trace turned into what the replay does, in ms from its start.
struct ReplayPlan {
  struct Level {
    double at_ms;
    double volts;  ///< NaN: no record of the input
  };
  struct Command {
    double at_ms;
    bool grip;  ///< false: release
    /// The first level after the command's row: the input waits before it until the
    /// monitor has taken the command.
    double level_after_ms;
  };
  std::string name;  ///< the file
  std::vector<Level> levels;
  std::vector<Command> commands;
  double end_ms = 0.0;  ///< the last row's readings are over
  double last_volts = 0.0;
  double period_ms = 10.0;

  /// The longest lead-in replayed before the second row.
  static constexpr double LEAD_IN_MS = 1000.0;
  static ReplayPlan fromTrace(const RecordedTrace& trace, const std::string& name);
  /// The input at `ms` from the start; none from end_ms on.
  boost::optional<double> levelAt(double ms) const;
};

/// Reads FILE for --replay; a file that is no trace is a UsageError naming the line or
/// field ("--replay FILE:LINE: ..."), raised before anything is started.
ReplayPlan loadReplay(const std::string& path);

/// Plays a plan into the controls' model, posting its commands to the XML-RPC server at
/// `url` (the controller's own). A command the monitor takes later (or sooner) than the
/// plan says moves the rest of the timeline with it, and the input waits at the command's
/// row until then, so a loaded machine meets the recorded build-up as well. The caller
/// keeps `controls` alive until the driver is destroyed.
class ReplayDriver {
 public:
  ReplayDriver(ReplayPlan plan, SimControls& controls, std::string url);
  /// Stops the replay where it is (the input goes back to the model) and joins its thread.
  ~ReplayDriver();
  ReplayDriver(const ReplayDriver&) = delete;
  ReplayDriver& operator=(const ReplayDriver&) = delete;

  /// Starts now: the input follows the plan from this call on. Throws RuntimeError when its
  /// thread cannot be started (the input is handed back first).
  void start();

 private:
  /// Where the replay stands, shared with the input source (the board's lock).
  struct Timing {
    std::atomic<double> offset_ms{0.0};     ///< how much later than planned the plan runs
    std::atomic<double> hold_ms{HUGE_VAL};  ///< the input waits before this plan time
  };
  void run(std::chrono::steady_clock::time_point start);
  /// Posts `command` and waits (a while) until its outputs show it; moves the timeline to
  /// the moment they did.
  void post(const ReplayPlan::Command& command, std::chrono::steady_clock::time_point start);
  bool commandShows(bool grip);
  /// The moment plan time `ms` has come, the timeline's offset included.
  std::chrono::steady_clock::time_point planned(std::chrono::steady_clock::time_point start,
                                                double ms) const;
  /// Waits until `when`; false when stopped.
  bool waitUntil(std::chrono::steady_clock::time_point when);

  std::shared_ptr<const ReplayPlan> plan_;
  std::shared_ptr<Timing> timing_;
  SimControls& controls_;
  const std::string url_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

/// `run`'s hook: with a plan, a driver started on the started `controller` (its model, its
/// server); null without one. Destroy it before the controller.
std::unique_ptr<ReplayDriver> startReplay(boost::optional<ReplayPlan> plan, Controller& controller);

}  // namespace tolvan_sim
