// The device's grip-quality figures against the vacuum model on the simulated tool board:
// every reading the monitor makes and every write it issues is recorded with the board's
// own clock, so the expected build-up follows from the model, not from a guessed period.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "model/vacuum_model.h"
#include "shm_test_support.h"
#include "tolvan_gripper/log_sink.h"
#include "tolvan_gripper/tolvan_gripper.h"
#include "tq3_program_api/arg_provider.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace tolvan_sim {
namespace {

using Clock = VacuumModel::Clock;
using Ms = std::chrono::duration<double, std::milli>;
using vomu_tolvan_gripper::GripStatisticsSnapshot;
using vomu_tolvan_gripper::TolvanGripperDevice;

/// The vacuum model, with a log of what passed through it.
class RecordingModel : public tq3rc_api::BoardDynamics {
 public:
  struct Reading {
    Clock::time_point at;
    double volts;
  };
  struct Write {
    Clock::time_point at;
    tq3rc_api::DUID id;
    bool on;
  };

  explicit RecordingModel(const VacuumConfig& config)
      : model_(boost::make_shared<VacuumModel>(config)) {}

  void onWrite(tq3rc_api::BoardState& state, const tq3rc_api::GPIOInt64& written,
               Clock::time_point now) override {
    model_->onWrite(state, written, now);
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back({now, written.gpio_id_, written.value_ != 0});
  }
  // The board runs this before each read of its state: for the monitor, once a reading.
  void update(tq3rc_api::BoardState& state, Clock::time_point now) override {
    model_->update(state, now);
    double volts = -1.0;
    for (const auto& slot : state.inputs_) {
      if (slot && slot->gpio_id_ == model_->ports().gripped_input) volts = slot->value_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    readings_.push_back({now, volts});
  }

  VacuumModel& model() { return *model_; }
  std::vector<Reading> readings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readings_;
  }
  /// The time of the last write that switched `id` to `on`.
  Clock::time_point lastWrite(tq3rc_api::DUID id, bool on) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) {
      if (it->id == id && it->on == on) return it->at;
    }
    return {};
  }

 private:
  boost::shared_ptr<VacuumModel> model_;
  mutable std::mutex mutex_;
  std::vector<Reading> readings_;
  std::vector<Write> writes_;
};

/// Where the monitor's figure must lie for an edge the board recorded: the first reading
/// past the threshold after the switch, compared with the switch's write.
struct Bracket {
  double model_ms = 0.0;  ///< the model's own crossing, relative to the write
  double low_ms = 0.0;    ///< that reading's time minus the write's
  double high_ms = 0.0;   ///< the next reading's minus the last reading before the write
  bool found = false;
};

Bracket bracket(const std::vector<RecordingModel::Reading>& readings, Clock::time_point write,
                bool rising) {
  Bracket b;
  const auto past = [rising](double v) {
    return rising ? v > VacuumModel::THRESHOLD_VOLTAGE : v < VacuumModel::THRESHOLD_VOLTAGE;
  };
  std::size_t before = 0;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (readings[i].at < write) {
      before = i;
      continue;
    }
    if (!past(readings[i].volts)) continue;
    if (i + 1 >= readings.size()) return b;
    b.low_ms = Ms(readings[i].at - write).count();
    b.high_ms = Ms(readings[i + 1].at - readings[before].at).count();
    b.found = true;
    return b;
  }
  return b;
}

class GripQualityTest : public tolvan_test::FixedNamesTest {
 protected:
  static constexpr int VACUUM_MS = 60;
  static constexpr int RELEASE_MS = 40;

  void SetUp() override {
    FixedNamesTest::SetUp();
    if (HasFatalFailure()) return;
    VacuumConfig config;
    config.generation = 2;
    config.vacuum_time = std::chrono::milliseconds(VACUUM_MS);
    config.release_time = std::chrono::milliseconds(RELEASE_MS);
    recording_ = boost::make_shared<RecordingModel>(config);
    board_ = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
    board_->setDynamics(recording_);
    api_ = tq3_program_api::ProgramInterface::make(board_);
    vomu_tolvan_gripper::setLogSink([](const std::string&) {});
    device_ = std::make_unique<TolvanGripperDevice>(
        api_, tq3_bundle_api::makeBundleNode("tolvan_gripper", "TolvanGripperDevice", "gripper"));
    ASSERT_EQ(device_->onCreate(), 0);
    ASSERT_EQ(device_->onBind(), 0);
    const auto result = device_->activate(tq3_program_api::ArgTreeBuilder().addInt(2).tree());
    ASSERT_EQ(result.result_, tq3_program_api::OK) << result.message_;
  }
  void TearDown() override {
    if (device_) {
      device_->onDeactivate();
      device_->onDestroy();
      device_.reset();
    }
    vomu_tolvan_gripper::setLogSink(nullptr);
    FixedNamesTest::TearDown();
  }

  VacuumModel& model() { return recording_->model(); }
  /// Waits until the board recorded a reading after the last one the figure rests on.
  std::vector<RecordingModel::Reading> readingsAfter(std::size_t count) {
    std::vector<RecordingModel::Reading> readings;
    EXPECT_TRUE(tolvan_test::waitUntil([&] {
      readings = recording_->readings();
      return readings.size() > count;
    }));
    return readings;
  }
  GripStatisticsSnapshot statistics() { return device_->gripStatistics(); }

  boost::shared_ptr<RecordingModel> recording_;
  boost::shared_ptr<tq3rc_api::SimulatedToolBoard> board_;
  boost::shared_ptr<tq3_program_api::ProgramInterface> api_;
  std::unique_ptr<TolvanGripperDevice> device_;
};

// A cup wearing by half a sound rise per grip: grips cross at 60, 90, 120 and 150 ms. Each
// build-up and release the monitor reports lies within a reading's period of the model's.
TEST_F(GripQualityTest, BuildUpAndReleaseTimesFollowTheModel) {
  model().setWear(0.5);
  const GenerationPorts ports = model().ports();
  std::vector<double> build_ups;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("grip " + std::to_string(k));
    const double crossing = model().nextRiseTime()->count();
    EXPECT_DOUBLE_EQ(crossing, VACUUM_MS * (1.0 + 0.5 * k));
    // The monitor measures a reading before it publishes it: once the blocking grip
    // returned, its build-up is in.
    ASSERT_EQ(device_->grip(true, boost::none).result_, tq3_program_api::OK);
    const GripStatisticsSnapshot s = statistics();
    EXPECT_EQ(s.grips, k + 1);
    const auto readings = readingsAfter(recording_->readings().size() + 1);
    const Bracket b = bracket(readings, recording_->lastWrite(ports.suction, true), true);
    ASSERT_TRUE(b.found);
    // The rise starts from a few microvolts, not quite 0.
    EXPECT_GE(b.low_ms, crossing - 0.1) << "the model crossed no earlier than it should";
    EXPECT_GE(s.build_up_ms_last, b.low_ms);
    EXPECT_LE(s.build_up_ms_last, b.high_ms);
    build_ups.push_back(s.build_up_ms_last);
    // Released from the settled hold level, the fall takes the configured time.
    ASSERT_TRUE(tolvan_test::waitUntil([&] { return statistics().input_volts > 23.9; }));

    ASSERT_EQ(device_->release(true).result_, tq3_program_api::OK);
    const GripStatisticsSnapshot r = statistics();
    EXPECT_EQ(r.releases, k + 1);
    const auto after = readingsAfter(recording_->readings().size() + 1);
    const Bracket f = bracket(after, recording_->lastWrite(ports.release, true), false);
    ASSERT_TRUE(f.found);
    EXPECT_GE(f.low_ms, RELEASE_MS * 0.999) << "the fall from the hold level";
    EXPECT_GE(r.release_ms_last, f.low_ms);
    EXPECT_LE(r.release_ms_last, f.high_ms);
    // Let the input settle at 0, so the next rise starts from there.
    ASSERT_TRUE(tolvan_test::waitUntil([&] { return statistics().input_volts < 1e-3; }));
  }
  std::vector<double> sorted = build_ups;
  std::sort(sorted.begin(), sorted.end());
  const GripStatisticsSnapshot s = statistics();
  EXPECT_DOUBLE_EQ(s.build_up_ms_p50, (sorted[1] + sorted[2]) / 2);
  EXPECT_DOUBLE_EQ(s.build_up_ms_p95, sorted[2] + (sorted[3] - sorted[2]) * 0.85);
  EXPECT_EQ(s.parts_lost, 0);
  EXPECT_EQ(s.grips_without_vacuum, 0);
}

// Three good grips, one part that slips off, one grip through a large leak: the counts are
// exact.
TEST_F(GripQualityTest, SlipAndLeakCountsAreExact) {
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(device_->grip(true, boost::none).result_, tq3_program_api::OK);
    ASSERT_EQ(device_->release(true).result_, tq3_program_api::OK);
  }
  ASSERT_EQ(device_->grip(true, boost::none).result_, tq3_program_api::OK);
  model().slipPart(Clock::now());
  ASSERT_TRUE(tolvan_test::waitUntil([&] { return statistics().parts_lost == 1; }))
      << statistics().parts_lost << " lost, " << statistics().input_volts << " V, "
      << device_->isGripped().d(false);
  // The status reads released already, so the release returns before the monitor took it;
  // a grip posted now would replace it.
  ASSERT_EQ(device_->release(true).result_, tq3_program_api::OK);
  ASSERT_TRUE(tolvan_test::waitUntil([&] { return statistics().releases == 4; }));

  model().setPartPresent(true, Clock::now());
  model().setLeak(0.6, Clock::now());
  ASSERT_EQ(device_->grip(false, boost::none).result_, tq3_program_api::OK);
  ASSERT_TRUE(tolvan_test::waitUntil([&] { return statistics().grips_without_vacuum == 1; }));
  ASSERT_EQ(device_->release(true).result_, tq3_program_api::OK);
  ASSERT_TRUE(tolvan_test::waitUntil([&] { return statistics().releases == 5; }))
      << statistics().grips << " grips, " << statistics().releases << " releases";

  const GripStatisticsSnapshot s = statistics();
  EXPECT_EQ(s.grips, 5);
  EXPECT_EQ(s.releases, 5);
  EXPECT_EQ(s.parts_lost, 1);
  EXPECT_EQ(s.grips_without_vacuum, 1);
  EXPECT_LE(s.input_volts, VacuumModel::HELD_VOLTAGE * 0.4 + 1e-9);
}

}  // namespace
}  // namespace tolvan_sim
