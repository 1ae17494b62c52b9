/*
 * Takes a simulated gripper through start, grip, release and grip quality, checking its state
 * after each action. The first three stages return the session's ok(), so a failed check keeps the
 * next stage from running. Grip and release go through client processes there, while the
 * grip-quality stage calls the gripper directly and reads the monitor's figures. The order
 * matters, since each stage builds on the state the one before it leaves: a part under the cup,
 * then a held carton, then a released one.
 */
#include "cli/demo_stages.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "cli/shared_records.h"
#include "common/log.h"
#include "host/device_commands.h"
#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {
namespace {

/// The part the demo picks: a carton of 400 g, its centre 30 mm below the cup.
constexpr LoadValues CARTON = {0.4, 0.0, 0.0, 0.03, 0.0005, 0.0005, 0.0003, 0.0, 0.0, 0.0};
constexpr const char* CARTON_NAME = "carton 400 g";

// Compares element by element with an absolute tolerance, because a payload reaches the controller
// as text on a client's command line. 0.4 and 0.4000000005 count as equal, 0.4 and 0.40000001 do
// not.
bool sameLoad(const LoadValues& a, const LoadValues& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::fabs(a[i] - b[i]) > 1e-9) return false;
  }
  return true;
}

bool startStage(DemoSession& s, Controller& c, std::unique_ptr<XmlRpcHttpServer> server) {
  const auto& ports = c.ports();
  s.step("start a controller: robot generation 2, tool load " + formatLoadList(DEFAULT_TOOL_LOAD) +
         ", a part under the cup");
  if (!s.check(c.start(std::move(server)), "onCreate, onBind, activate, mount and HWReady ran")) {
    return false;
  }
  // All four conditions have to hold in the same pass. The status query stands last, so it is sent
  // only once the cheaper tests have passed.
  s.check(s.waitFor([&] {
    return c.gripper().activated() && c.gripper().mounted() && c.board().isOn(ports.power) &&
           queryStatus(c.gripper()).released == 1;
  }),
          "device activated and mounted, power on, status released");
  s.check(sameLoad(c.toolLoad(), DEFAULT_TOOL_LOAD), "tool-load variable holds the tool load");
  s.check(!c.board().isOn(ports.suction), "grip output is off");
  s.show(c);
  // The checks above don't stop the stage when they fail, so the log shows each result before ok()
  // decides whether the next stage runs.
  return s.ok();
}

bool gripStage(DemoSession& s, Controller& c) {
  const auto& ports = c.ports();
  s.step(std::string("grip the ") + CARTON_NAME + " from a second process");
  // Exit code 0 is the only pass. Without a successful grip the checks below would only repeat the
  // same failure, so the stage ends here.
  if (!s.check(s.spawnClient({"grip", "--blocking", "--payload", formatLoadList(CARTON)}) == 0,
               "`tolvan-sim client grip --blocking --payload ...` returned OK")) {
    return false;
  }
  s.check(s.waitFor([&] {
    return queryStatus(c.gripper()).gripped == 1 && sameLoad(c.payload(), CARTON);
  }),
          std::string("status gripped, payload variable holds the ") + CARTON_NAME);
  s.check(c.board().isOn(ports.power) && c.board().isOn(ports.suction) &&
              !c.board().isOn(ports.release),
          "power on, grip on, release off");
  // A missing reading becomes 0.0, which is not above 12.0, so it fails the check.
  s.check(c.board().input(ports.gripped_input).value_or(0.0) > 12.0,
          "gripped input reads above 12.0");
  s.check(sameLoad(c.toolLoad(), DEFAULT_TOOL_LOAD), "tool load unchanged");
  s.show(c);
  return s.ok();
}

bool releaseStage(DemoSession& s, Controller& c) {
  const auto& ports = c.ports();
  s.step("ask for the status from a second process");
  // The result is not used to leave the stage: a failed status query still lets the release be
  // tried.
  s.check(s.spawnClient({"status"}) == 0, "`tolvan-sim client status` returned OK");

  s.step("release from a second process");
  if (!s.check(s.spawnClient({"release", "--blocking"}) == 0,
               "`tolvan-sim client release --blocking` returned OK")) {
    return false;
  }
  s.check(s.waitFor([&] {
    // Here the stand-by value is 99.0, the opposite of gripStage's 0.0: a missing reading must not
    // pass as a low one.
    return queryStatus(c.gripper()).released == 1 && sameLoad(c.payload(), ZERO_LOAD) &&
           c.board().input(ports.gripped_input).value_or(99.0) <= 12.0;
  }),
          "status released, input 12.0 or lower, payload back to the zero load");
  s.check(c.board().isOn(ports.power) && !c.board().isOn(ports.suction) &&
              c.board().isOn(ports.release),
          "power on, grip off, release on");
  s.check(sameLoad(c.toolLoad(), DEFAULT_TOOL_LOAD), "tool load unchanged");
  s.show(c);
  return s.ok();
}

// The monitor's grip figures, read as a front end or tolvan-exporter reads them.
tq3_xmlrpc::Value::Struct gripFigures() {
  // Dispatched inside this process, without HTTP. Each call fetches the figures anew, so values
  // that belong together should be read from one returned struct.
  return tq3_xmlrpc::Registry::instance()
      .dispatch("getGripStatistics", tq3_xmlrpc::Params())
      .asStruct();
}

std::string inMs(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", value);
  return std::string(text);
}

// Three grips of a cup that wears by half a rise per grip: each is slower, all hold.
void wornCupStage(DemoSession& s, Controller& c) {
  // Each rise starts from a vented cup, as the model's rise time assumes.
  const auto vented = [&c] {
    // No reading counts as 99.0 and so as not vented.
    return c.board().input(c.ports().gripped_input).value_or(99.0) < 0.01;
  };
  // releaseStage accepts any input up to 12.0, so the cup may still be venting when this stage
  // begins.
  s.waitFor(vented);
  c.model().setWear(0.5);
  // Earlier grips, such as gripStage's, are in the count already, so only the difference is
  // checked at the end.
  const auto grips_before = gripFigures().at("grips").asInt();
  for (int k = 0; k < 3 && s.ok() && !s.interrupted(); ++k) {
    // Read before the grip, because it foretells the rise of the next one and each grip adds wear.
    const double rise = c.model().nextRiseTime()->count();
    s.check(c.gripper().grip(true, boost::none).ok(), "grip " + std::to_string(k + 1) + " held");
    const auto f = gripFigures();
    logLine("demo:   grip " + std::to_string(k + 1) + ": build-up " +
            inMs(f.at("build_up_ms_last").asDouble()) + " (the model's rise " + inMs(rise) +
            "), median of the last 100 grips " + inMs(f.at("build_up_ms_p50").asDouble()) +
            ", 95th percentile " + inMs(f.at("build_up_ms_p95").asDouble()));
    // Only a lower bound, since reading at intervals can delay the measured build-up but not
    // shorten it. The 0.1 % slack absorbs rounding: for a rise of 60 ms, 59.94 ms still passes.
    s.check(f.at("build_up_ms_last").asDouble() >= rise * 0.999,
            "no earlier than the model's rise");
    // From the full hold level, so the release takes its configured time.
    s.waitFor([&] { return c.board().input(c.ports().gripped_input).value_or(0.0) > 23.5; });
    s.check(c.gripper().release(true).ok(), "released");
    logLine("demo:   release: " + inMs(gripFigures().at("release_ms_last").asDouble()) +
            " from switching release on to the status turning released");
    s.waitFor(vented);
  }
  // Stands after the loop, so wear is also reset when a failed check or a signal ends the loop
  // early. slippedPartStage then starts with an unworn cup.
  c.model().setWear(0.0);
  s.check(gripFigures().at("grips").asInt() == grips_before + 3, "three grips counted");
  logLine(
      "demo:   a worn cup: grips still hold but slower; Prometheus's TolvanGripperCupWorn "
      "fires once the 95th percentile stays above twice the week's median");
}

// A part that slips off with the grip on is counted as lost.
void slippedPartStage(DemoSession& s, Controller& c) {
  const auto lost_before = gripFigures().at("parts_lost").asInt();
  s.check(c.gripper().grip(true, boost::none).ok(), "grip held");
  c.model().slipPart(VacuumModel::Clock::now());
  // The loss shows up in the monitor's figures some time after slipPart, so the count is polled.
  // It must be exactly one more than before.
  s.check(s.waitFor([&] { return gripFigures().at("parts_lost").asInt() == lost_before + 1; }),
          "the part slipped off with the grip on: parts lost " + std::to_string(lost_before + 1));
  logLine(
      "demo:   parts lost: the status went from gripped to released while the last "
      "action was a grip; grips without vacuum: a grip with no gripped reading within 2 s");
  // The status reads released already: the command returns before the monitor switches.
  s.check(c.gripper().release(true).ok() &&
              s.waitFor([&c] { return c.board().isOn(c.ports().release); }),
          "released");
  // The slip took the part away; putting one back leaves the cup as startStage set it up, ready
  // for another grip.
  c.model().setPartPresent(true, VacuumModel::Clock::now());
  logLine("demo:   a new part is put under the cup");
}

void gripQualityStage(DemoSession& s, Controller& c) {
  s.step("grip quality: a cup that wears by half a rise per grip, then a part that slips");
  logLine(
      "demo:   build-up: from the cycle that switched grip on to the first reading above "
      "12.0 V; the monitor reads every 10 ms, so it is the model's rise plus up to one "
      "reading");
  // Wear comes first because it ends with wear reset and the cup vented, which the slip starts
  // from.
  wornCupStage(s, c);
  slippedPartStage(s, c);
  s.show(c);
}

}  // namespace

void walkThrough(DemoSession& session, Controller& c, std::unique_ptr<XmlRpcHttpServer> server) {
  // After a signal ok() can still be true, so a stage may hand on to the next. A signal during
  // startStage is caught in gripStage, where spawnClient returns -1 and check returns false.
  if (startStage(session, c, std::move(server)) && gripStage(session, c) &&
      releaseStage(session, c)) {
    gripQualityStage(session, c);
  }
}

void holdForVisitors(DemoSession& session, Controller& c) {
  logLine("demo: == the gripper stays up: open " + c.pageUrl() +
          " in a browser; Ctrl-C tears it down");
  session.awaitSignal();  // a held demo ends by a signal, and says which in its exit code
}

}  // namespace tolvan_sim
