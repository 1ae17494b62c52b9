// A device on a simulated tool board, with access to its private state, for the tests.
#pragma once

#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "device_test_access.h"
#include "shm_test_support.h"
#include "tolvan_gripper/log_sink.h"
#include "tolvan_gripper/ports.h"
#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace tolvan_test {

using boost::property_tree::ptree;
using tq3_bundle::HWReady;
using tq3_program_api::ArgTreeBuilder;
using tq3_program_api::CmdResult;
using tq3_program_api::Imx;
using tq3_program_api::Load;
using tq3_program_api::Number;
using tq3_program_api::Position;
using tq3rc_api::DUID;
using tq3rc_api::IOData;
using tq3rc_api::SimulatedToolBoard;
using namespace vomu_tolvan_gripper;

/// A device whose state the tests reach under the members' own names: the device's private
/// members through the test seam, the host base's protected ones directly.
class DeviceProbe : public TolvanGripperDevice {
  using Access = TolvanGripperDeviceTestAccess;

 public:
  using TolvanGripperDevice::activationParams;
  using TolvanGripperDevice::mountParams;
  using TolvanGripperDevice::onStatusChange;
  using TolvanGripperDevice::performActionCommon;
  using TolvanGripperDevice::rpc_methods_;
  using TolvanGripperDevice::storeActivationParams;
  using TolvanGripperDevice::storeMountParams;
  using TolvanGripperDevice::TolvanGripperDevice;

  // The monitor's two steps; their rare paths out of line are private.
  GripperStatus getStatus() { return TolvanGripperDevice::getStatus(); }
  void onTick(GripperStatus status) { TolvanGripperDevice::onTick(status); }
  Access::GpioSetup gpioSetup() const { return Access::lockedGpioSetup(*this); }
  // Only the public-facing overload: the one that fills a given table is private.
  bool setupGPIO(int robot_generation) { return TolvanGripperDevice::setupGPIO(robot_generation); }

  boost::shared_ptr<Load>& toolload_ = Access::toolload(*this);
  boost::shared_ptr<Load>& payload_ = Access::payload(*this);
  std::atomic<bool>& activated_ = Access::activated(*this);
  std::atomic<bool>& mounted_ = Access::mounted(*this);
  SharedMemoryObject<LoadRecord>& shm_load_ = Access::shmLoad(*this);
  SharedMemoryObject<StatusRecord>& shm_status_ = Access::shmStatus(*this);
  SharedMemoryObject<ActionRecord>& shm_action_ = Access::shmAction(*this);
  SharedMemoryObject<CounterRecord>& shm_request_id_ = Access::shmRequestId(*this);
  Access::GpioSetup& gpio_setup_ = Access::gpioSetup(*this);
  ValueMonitor<GripperStatus>& value_monitor_ = Access::valueMonitor(*this);
};

// Ports of the two robot generations, from the device's wiring table (pinned to their
// values by its own test).
inline GenerationPorts portsOf(int generation) { return *portsForGeneration(generation); }
inline DUID powerPort() { return portsOf(1).power_supply; }
inline DUID gripPort(int generation) { return portsOf(generation).suction; }
inline DUID releasePort(int generation) { return portsOf(generation).release; }
inline DUID grippedInput(int generation) { return portsOf(generation).is_gripped; }
constexpr std::uint32_t CONFIG_ON = PORT_CONFIG_ENABLED;
constexpr std::uint32_t CONFIG_OFF = PORT_CONFIG_DISABLED;

inline boost::property_tree::ptree activationTree(int generation) {
  return ArgTreeBuilder().addInt(generation).tree();
}

inline Load makeLoad(double mass) {
  return Load(Number(mass), Position(0.01, -0.02, 0.05), Imx(0.002, 0.003, 0.004, 0.0, 0.0, 0.0));
}

/// Captures the device's log lines through its sink, instead of standard output.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  /// Collects every later line until take().
  void start() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.clear();
    }
    setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += line;
      text_ += '\n';
    });
  }
  /// Sends the log to standard output again and returns what was collected, one line each.
  std::string take() {
    setLogSink(nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(text_);
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

inline void captureLog() { LogCapture::instance().start(); }
inline std::string capturedLog() { return LogCapture::instance().take(); }

/// Expected log line: level ("ERROR"/"INFO"), function and message; the line number is
/// whatever the source says.
struct LogLine {
  std::string level;
  std::string function;
  std::string message;
};

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool matches(const std::string& actual, const LogLine& expected) {
  const std::string prefix = "[" + expected.level + "] [VQ_LINE] " + expected.function + " (";
  if (actual.compare(0, prefix.size(), prefix) != 0) return false;
  // Then the source line number in decimal, "): " and the message.
  std::size_t pos = prefix.size();
  const std::size_t digits = pos;
  while (pos < actual.size() && std::isdigit(static_cast<unsigned char>(actual[pos]))) ++pos;
  if (pos == digits) return false;
  return actual.compare(pos, std::string::npos, "): " + expected.message) == 0;
}

/// Asserts that `captured` holds exactly these lines, in order. Raw lines (no prefix) are
/// given with an empty level.
inline void expectLog(const std::string& captured, const std::vector<LogLine>& expected) {
  const std::vector<std::string> lines = splitLines(captured);
  ASSERT_EQ(lines.size(), expected.size()) << "log was:\n" << captured;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].level.empty()) {
      EXPECT_EQ(lines[i], expected[i].message);
    } else {
      EXPECT_TRUE(matches(lines[i], expected[i]))
          << "line " << i << ": '" << lines[i] << "' is not [" << expected[i].level << "] "
          << expected[i].function << ": " << expected[i].message;
    }
  }
}

/// A device over a fresh simulated board and program interface. Uses the fixed names.
class DeviceTest : public FixedNamesTest {
 protected:
  void SetUp() override {
    FixedNamesTest::SetUp();
    if (HasFatalFailure()) return;
    board_ = boost::make_shared<SimulatedToolBoard>();
    api_ = tq3_program_api::ProgramInterface::make(board_);
    device_ = makeDevice();
  }
  void TearDown() override {
    if (device_) {
      board_->throwOnWrite(false);
      tolvan_test::captureLog();  // refusals a test injected are logged again here
      try {
        device_->onDeactivate();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "deactivation threw: " << e.what();
      }
      device_.reset();
      tolvan_test::capturedLog();
    }
    FixedNamesTest::TearDown();
  }

  std::unique_ptr<DeviceProbe> makeDevice() {
    return std::make_unique<DeviceProbe>(
        api_, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "gripper"));
  }

  /// The device created the records and is bound: commands run, nothing switched yet.
  void createAndBind() {
    ASSERT_EQ(device_->onCreate(), 0);
    ASSERT_EQ(device_->onBind(), 0);
  }

  /// Created, bound and activated for a robot generation, with stdout swallowed.
  void activate(int generation) {
    createAndBind();
    tolvan_test::captureLog();
    const auto result = device_->activate(activationTree(generation));
    tolvan_test::capturedLog();
    ASSERT_EQ(result.result_, tq3_program_api::OK) << result.message_;
  }

  GripperStatus sharedStatus() { return device_->shm_status_.getData()->get(); }
  GripperAction sharedAction() { return device_->shm_action_.getData()->get(); }
  LoadData storedLoad() { return device_->shm_load_.getData()->get(); }
  boost::optional<Load> variable(const char* name, std::uint32_t sys_id) {
    return api_->variables_->readSystemLoad(name, sys_id);
  }
  boost::optional<Load> payloadVar() {
    return variable("payload", tq3rc_api::Load::SysId::LOAD_PAYLOAD);
  }
  boost::optional<Load> toolloadVar() {
    return variable("toolload", tq3rc_api::Load::SysId::LOAD_TOOL);
  }

  boost::shared_ptr<SimulatedToolBoard> board_;
  boost::shared_ptr<tq3_program_api::ProgramInterface> api_;
  std::unique_ptr<DeviceProbe> device_;
};

inline bool sameLoad(const Load& a, const Load& b) { return a.values() == b.values(); }

}  // namespace tolvan_test
