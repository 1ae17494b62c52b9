#include "cli/replay_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/errors.h"
#include "common/log.h"
#include "tolvan_wire/xmlrpc_client.h"

namespace tolvan_sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ACTION_GRIP = 0;
constexpr int ACTION_RELEASE = 1;
constexpr int STATUS_NOT_FOUND = 4;
constexpr std::chrono::milliseconds POST_TIMEOUT{2000};
// A posted command the monitor has not taken by then is not waited for any longer.
constexpr std::chrono::milliseconds TAKE_TIMEOUT{2000};

Clock::time_point after(Clock::time_point start, double ms) {
  return start +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

std::string seconds(double ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%+.3f s", ms / 1000.0);
  return buffer;
}

}  // namespace

ReplayPlan ReplayPlan::fromTrace(const RecordedTrace& trace, const std::string& name) {
  ReplayPlan plan;
  plan.name = name;
  const auto& rows = trace.rows;
  // A long still run before the first change is replayed from its last second only.
  double origin = rows.front().t_ms;
  if (rows.size() > 1) origin = std::max(origin, rows[1].t_ms - LEAD_IN_MS);
  const double half_period = trace.period_ms / 2.0;
  plan.period_ms = trace.period_ms;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RecordedRow& row = rows[i];
    // Half a period early, the level and the command both: the monitor's reading nearest
    // the recorded one meets them, whatever the phase of its ticks against the recording.
    const double at = std::max(0.0, row.t_ms - origin - half_period);
    const bool absent = row.volts < 0.0 || row.status == STATUS_NOT_FOUND;
    plan.levels.push_back(Level{i == 0 ? 0.0 : at, absent ? std::nan("") : row.volts});
    if (row.action == ACTION_GRIP || row.action == ACTION_RELEASE) {
      plan.commands.push_back(Command{at, row.action == ACTION_GRIP, 0.0});
    } else if (i == 0 && (row.grip || row.release)) {
      // An output already on when the trace begins: the command that switched it.
      plan.commands.push_back(Command{0.0, row.grip, 0.0});
    }
  }
  // Each command's row is the last level before the one it waits for.
  std::size_t next = 1;
  for (Command& command : plan.commands) {
    while (next < plan.levels.size() && plan.levels[next].at_ms <= command.at_ms) ++next;
    command.level_after_ms = next < plan.levels.size() ? plan.levels[next].at_ms : HUGE_VAL;
  }
  const RecordedRow& last = rows.back();
  plan.end_ms =
      std::max(0.0, last.t_ms - origin) + static_cast<double>(last.readings) * trace.period_ms;
  plan.last_volts = std::max(0.0, last.volts);
  return plan;
}

boost::optional<double> ReplayPlan::levelAt(double ms) const {
  if (ms >= end_ms || levels.empty()) return boost::none;
  // The last level that began at or before `ms`.
  const auto next = std::upper_bound(levels.begin(), levels.end(), ms,
                                     [](double t, const Level& level) { return t < level.at_ms; });
  return next == levels.begin() ? levels.front().volts : std::prev(next)->volts;
}

ReplayPlan loadReplay(const std::string& path) {
  try {
    return ReplayPlan::fromTrace(readTraceFile(path), path);
  } catch (const TraceFileError& e) {
    throw UsageError(std::string("--replay ") + e.what());
  }
}

ReplayDriver::ReplayDriver(ReplayPlan plan, SimControls& controls, std::string url)
    : plan_(std::make_shared<const ReplayPlan>(std::move(plan))),
      timing_(std::make_shared<Timing>()),
      controls_(controls),
      url_(std::move(url)) {}

ReplayDriver::~ReplayDriver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReplayDriver::start() {
  const Clock::time_point start = Clock::now();
  std::shared_ptr<const ReplayPlan> plan = plan_;
  std::shared_ptr<const Timing> timing = timing_;
  controls_.model().setInputSource([plan, timing, start](Clock::time_point now) {
    double ms = std::chrono::duration<double, std::milli>(now - start).count() -
                timing->offset_ms.load(std::memory_order_acquire);
    const double hold = timing->hold_ms.load(std::memory_order_acquire);
    if (ms >= hold) ms = std::nextafter(hold, -HUGE_VAL);
    return plan->levelAt(ms);
  });
  logLine("replay: " + plan_->name + ": " + std::to_string(plan_->levels.size()) + " rows over " +
          seconds(plan_->end_ms).substr(1) + ", " + std::to_string(plan_->commands.size()) +
          " command(s)");
  try {
    thread_ = std::thread([this, start] { run(start); });
  } catch (const std::system_error& e) {
    controls_.model().setInputSource(nullptr);
    throw RuntimeError(std::string("run: cannot start the replay's thread: ") + e.what());
  }
}

bool ReplayDriver::waitUntil(Clock::time_point when) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_until(lock, when, [this] { return stop_; });
  return !stop_;
}

Clock::time_point ReplayDriver::planned(Clock::time_point start, double ms) const {
  return after(start, ms + timing_->offset_ms.load(std::memory_order_acquire));
}

bool ReplayDriver::commandShows(bool grip) {
  const GenerationPorts& ports = controls_.ports();
  const bool suction = controls_.board().isOn(ports.suction);
  const bool release = controls_.board().isOn(ports.release);
  return grip ? suction && !release : release && !suction;
}

void ReplayDriver::post(const ReplayPlan::Command& command, Clock::time_point start) {
  const char* name = command.grip ? "grip" : "release";
  // Outputs that already show it would not tell when the monitor took it.
  const bool shown = commandShows(command.grip);
  if (!shown) timing_->hold_ms.store(command.level_after_ms, std::memory_order_release);
  const auto answer =
      callXmlRpc(url_, "setGripper", POST_TIMEOUT, {tq3_xmlrpc::Value(command.grip)});
  const bool posted =
      answer && answer->type() == tq3_xmlrpc::Value::Type::INT && answer->asInt() == 1;
  logLine("replay: " + seconds(command.at_ms) + " " + name +
          (posted ? " posted" : " not posted (setGripper did not answer 1)"));
  const Clock::time_point deadline = Clock::now() + TAKE_TIMEOUT;
  while (posted && !shown && Clock::now() < deadline && !commandShows(command.grip)) {
    if (!waitUntil(Clock::now() + std::chrono::milliseconds(1))) break;
  }
  if (posted && !shown && commandShows(command.grip)) {
    // The tick that took it stands for the recorded one, half a period after the plan's.
    const double taken_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    timing_->offset_ms.store(taken_ms - command.at_ms - plan_->period_ms / 2.0,
                             std::memory_order_release);
  }
  timing_->hold_ms.store(HUGE_VAL, std::memory_order_release);
}

void ReplayDriver::run(Clock::time_point start) {
  for (const ReplayPlan::Command& command : plan_->commands) {
    if (!waitUntil(planned(start, command.at_ms))) return controls_.model().setInputSource(nullptr);
    post(command, start);
  }
  if (!waitUntil(planned(start, plan_->end_ms))) return controls_.model().setInputSource(nullptr);
  // The model goes on from the last level (the source has said its last by now).
  const bool held = plan_->last_volts > VacuumModel::THRESHOLD_VOLTAGE;
  controls_.model().setPartPresent(held, Clock::now());
  logLine(std::string("replay: done; the simulation goes on, part ") +
          (held ? "present" : "absent"));
}

std::unique_ptr<ReplayDriver> startReplay(boost::optional<ReplayPlan> plan,
                                          Controller& controller) {
  if (!plan) return nullptr;
  auto driver = std::make_unique<ReplayDriver>(std::move(*plan), controller, controller.url());
  driver->start();
  return driver;
}

}  // namespace tolvan_sim
