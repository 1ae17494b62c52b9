// A device on a simulated tool board, with access to its protected state, for the tests.
#pragma once

#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "shm_test_support.h"
#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace tolvan_test {

using tq3_program_api::ArgTreeBuilder;
using tq3rc_api::DUID;
using tq3rc_api::IOData;
using tq3rc_api::SimulatedToolBoard;
using namespace vomu_tolvan_gripper;

/// Exposes the device's members to the tests.
class DeviceProbe : public TolvanGripperDevice {
 public:
  using TolvanGripperDevice::activated_;
  using TolvanGripperDevice::activation_params_;
  using TolvanGripperDevice::gpio_setup_;
  using TolvanGripperDevice::mount_params_;
  using TolvanGripperDevice::mounted_;
  using TolvanGripperDevice::payload_;
  using TolvanGripperDevice::rpc_methods_;
  using TolvanGripperDevice::shm_action_;
  using TolvanGripperDevice::shm_load_;
  using TolvanGripperDevice::shm_request_id_;
  using TolvanGripperDevice::shm_status_;
  using TolvanGripperDevice::TolvanGripperDevice;
  using TolvanGripperDevice::toolload_;
  using TolvanGripperDevice::value_monitor_;
};

// Ports of the two robot generations.
inline DUID powerPort() {
  return IOData::SysId::OPORT(1, IOData::SysId::TOOLBOARD, IOData::SysId::PSU);
}
inline DUID gripPort(int generation) {
  return generation == 1 ? IOData::SysId::OPORT(3, IOData::SysId::TOOLBOARD, IOData::SysId::DIGITAL)
                         : IOData::SysId::OPORT(2, IOData::SysId::TOOLBOARD, IOData::SysId::PSU);
}
inline DUID releasePort(int generation) {
  return generation == 1 ? IOData::SysId::OPORT(2, IOData::SysId::TOOLBOARD, IOData::SysId::DIGITAL)
                         : IOData::SysId::OPORT(3, IOData::SysId::TOOLBOARD, IOData::SysId::PSU);
}
inline DUID grippedInput(int generation) {
  return generation == 1
             ? IOData::SysId::IPORT(3, IOData::SysId::TOOLBOARD, IOData::SysId::ANALOG_VOLTAGE)
             : 3152406u;
}
constexpr std::uint32_t CONFIG_ON = 0x08010018u;
constexpr std::uint32_t CONFIG_OFF = 0x08010000u;

inline boost::property_tree::ptree activationTree(int generation) {
  return ArgTreeBuilder().addInt(generation).tree();
}

inline Load makeLoad(double mass) {
  return Load(Number(mass), Position(0.01, -0.02, 0.05), Imx(0.002, 0.003, 0.004, 0.0, 0.0, 0.0));
}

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
      testing::internal::CaptureStdout();  // refusals a test injected are logged again here
      try {
        device_->onDeactivate();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "deactivation threw: " << e.what();
      }
      device_.reset();
      testing::internal::GetCapturedStdout();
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
    testing::internal::CaptureStdout();
    const auto result = device_->activate(activationTree(generation));
    testing::internal::GetCapturedStdout();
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
