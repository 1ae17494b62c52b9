// The gripper under load and after faults, with real processes: busy clients lose no
// command and never see a torn payload; a dead lock holder, a killed command, a killed and
// restarted controller, refused or throwing writes and a vanishing input each leave the
// gripper usable, shown by a grip and a release that complete afterwards.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_child.h"
#include "device_fixture.h"
#include "mutex_word.h"

namespace tolvan_test {
namespace {

using tq3_program_api::EXCEPTION;
using tq3_program_api::OK;
using tq3rc_api::BoardDynamics;
using tq3rc_api::BoardState;
using tq3rc_api::GPIOInt64;

constexpr int kGeneration = 2;
constexpr double kHeld = 20.0;

/// A gripper whose "part held" input follows the outputs at once, as if a part were always
/// there; counts the board reads, which the monitor makes every cycle.
class FollowingVacuum : public BoardDynamics {
 public:
  void onWrite(BoardState& state, const GPIOInt64& written, Clock::time_point) override {
    if (written.value_ == 0) return;
    if (written.gpio_id_ == gripPort(kGeneration)) setHeld(state, kHeld);
    if (written.gpio_id_ == releasePort(kGeneration)) setHeld(state, 0.0);
  }
  void update(BoardState&, Clock::time_point) override { ++reads_; }
  std::uint64_t reads() const { return reads_.load(); }

 private:
  static void setHeld(BoardState& state, double value) {
    for (auto& slot : state.inputs_) {
      if (slot && slot->gpio_id_ == grippedInput(kGeneration)) slot->value_ = value;
    }
  }
  std::atomic<std::uint64_t> reads_{0};
};

/// Kills and reaps a helper; harmless on one that already ended.
void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  waitChild(pid);
}

/// The controller is this test process: created, bound and activated on a board whose
/// input follows the outputs.
class FaultTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    vacuum_ = boost::make_shared<FollowingVacuum>();
    board_->setDynamics(vacuum_);
  }

  RobustMutex& cellMutex(const std::string& cell) {
    if (cell == "load") return device_->shm_load_.getData()->mutex_;
    if (cell == "status") return device_->shm_status_.getData()->mutex_;
    if (cell == "action") return device_->shm_action_.getData()->mutex_;
    return device_->shm_request_id_.getData()->mutex_;
  }

  /// A process takes this cell's lock and is SIGKILLed while it holds it.
  void killWhileHoldingLock(const std::string& cell) {
    const pid_t holder = spawnCommand({"hold", cell});
    ASSERT_GT(holder, 0);
    RobustMutex& mutex = cellMutex(cell);
    const bool held = waitUntil([&] { return lockOwner(mutex) == holder; });
    killAndReap(holder);
    ASSERT_TRUE(held) << "the helper never held the " << cell << " lock";
  }

  /// The gripper still works: blocking commands from another process (release, grip with a
  /// payload, release) complete, and the payload follows.
  void expectGripAndReleaseComplete() {
    // Released first: a payload is taken only when the status turns to gripped.
    const ChildExit first = runCommand({"release", "block"});
    ASSERT_TRUE(first.success()) << "first release: " << first;
    const ChildExit grip = runCommand({"grip", "block", "3.5,0.1,0.2,0.3,0.01,0.02,0.03,0,0,0"});
    ASSERT_TRUE(grip.success()) << "grip: " << grip;
    const Load part = Load::fromValues({3.5, 0.1, 0.2, 0.3, 0.01, 0.02, 0.03, 0.0, 0.0, 0.0});
    EXPECT_TRUE(waitUntil([&] { return sameLoad(*payloadVar(), part); }));
    const ChildExit release = runCommand({"release", "block"});
    ASSERT_TRUE(release.success()) << "release: " << release;
    EXPECT_TRUE(waitUntil([&] { return sameLoad(*payloadVar(), zeroLoad()); }));
  }

  boost::shared_ptr<FollowingVacuum> vacuum_;
};

// --- Load ----------------------------------------------------------------------------------

/// True for the zero load or a payload a load client wrote: field k is seed + k/16 for one
/// seed in 1..max_seed (see command_process.cpp).
bool isWrittenPayload(const Load& load, std::uint64_t max_seed) {
  const auto v = load.values();
  if (v == zeroLoad().values()) return true;
  const double seed = v[0];
  if (!(seed >= 1.0 && seed <= static_cast<double>(max_seed)) ||
      seed != static_cast<double>(static_cast<std::uint64_t>(seed))) {
    return false;
  }
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (v[k] != seed + static_cast<double>(k) / 16.0) return false;
  }
  return true;
}

TEST_F(FaultTest, EightBusyClientsLoseNoCommandAndSeeNoTornPayload) {
  constexpr unsigned kClients = 8;
  constexpr unsigned kCommands = 2000;
  activate(kGeneration);

  // Every payload the monitor assigns stays at least one 10 ms cycle: a 1 ms sampler sees it.
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> samples{0}, torn{0};
  std::set<double> assigned;  // masses (seeds) of the payloads seen; the sampler's own
  std::thread sampler([&] {
    while (sampling) {
      const boost::optional<Load> payload = payloadVar();
      // A variable nobody assigned yet holds no value.
      if (payload && payload->hasValue() &&
          !isWrittenPayload(*payload, static_cast<std::uint64_t>(kClients) * kCommands)) {
        if (torn++ < 3) {
          std::string text;
          for (double v : payload->values()) text += std::to_string(v) + " ";
          ADD_FAILURE() << "payload not written by any client: " << text;
        }
      }
      if (payload && payload->hasValue()) assigned.insert(payload->values()[0]);
      ++samples;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });

  std::vector<pid_t> clients;
  for (unsigned c = 0; c < kClients; ++c) {
    clients.push_back(spawnCommand({"load", std::to_string(c), std::to_string(kCommands)}));
  }
  std::vector<ChildExit> exits(kClients);
  std::vector<bool> running(kClients, true);
  const auto deadline = Clock::now() + std::chrono::seconds(240);
  const char* cells[] = {"load", "status", "action", "counter"};
  std::size_t next_cell = 0;
  std::uint64_t last_reads = vacuum_->reads();
  auto last_second = Clock::now();
  int stalled_seconds = 0;
  for (;;) {
    bool any = false;
    for (unsigned c = 0; c < kClients; ++c) {
      if (!running[c]) continue;
      int status = 0;
      if (::waitpid(clients[c], &status, WNOHANG) == clients[c]) {
        running[c] = false;
        exits[c].exited = WIFEXITED(status);
        exits[c].code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        exits[c].signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      } else {
        any = true;
      }
    }
    if (!any || Clock::now() > deadline) break;
    // In the middle of the load, a process dies holding each cell's lock in turn.
    if (next_cell < 4) killWhileHoldingLock(cells[next_cell++]);
    if (Clock::now() - last_second >= std::chrono::seconds(1)) {
      const std::uint64_t reads = vacuum_->reads();
      if (reads <= last_reads) ++stalled_seconds;
      last_reads = reads;
      last_second = Clock::now();
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (unsigned c = 0; c < kClients; ++c) {
    if (running[c]) {
      killAndReap(clients[c]);
      exits[c].timed_out = true;
    }
    EXPECT_TRUE(exits[c].success()) << "client " << c << ": " << exits[c];
  }
  sampling = false;
  sampler.join();

  EXPECT_EQ(device_->shm_request_id_.getData()->get(),
            static_cast<std::uint64_t>(kClients) * kCommands)
      << "every command counted exactly once";
  EXPECT_EQ(torn.load(), 0u) << "of " << samples.load() << " payload samples";
  EXPECT_EQ(stalled_seconds, 0) << "seconds in which the monitor made no cycle";
  EXPECT_GT(samples.load(), 0u);
  std::printf(
      "load: %u commands, %llu payload samples, %zu distinct payloads, %llu torn, %llu board "
      "reads\n",
      kClients * kCommands, static_cast<unsigned long long>(samples.load()), assigned.size(),
      static_cast<unsigned long long>(torn.load()),
      static_cast<unsigned long long>(vacuum_->reads()));
  expectGripAndReleaseComplete();
}

// --- Faults --------------------------------------------------------------------------------

TEST_F(FaultTest, AWaitOnTheRecordsOfAKilledControllerEndsOnceANewOneMakesThem) {
  // The first controller is another process, killed outright while a command waits on it.
  const pid_t controller = spawnCommand({"controller"});
  ASSERT_GT(controller, 0);
  SharedMemoryObject<StatusRecord> old_status(recordName(STATUS_RECORD_SUFFIX));
  SharedMemoryObject<CounterRecord> old_counter(recordName(COUNTER_RECORD_SUFFIX));
  const bool serving = waitUntil([&] {
    try {
      old_status.attach();
      old_counter.attach();
    } catch (const boost::interprocess::interprocess_exception&) {
      return false;  // not created yet
    }
    return old_status.getData()->get() == RELEASED;  // its monitor publishes
  });
  if (!serving) {
    killAndReap(controller);
    FAIL() << "the first controller did not start";
  }
  const pid_t waiting = spawnCommand({"grip", "block"});
  const bool posted = waitUntil([&] { return old_counter.getData()->get() == 1u; });
  killAndReap(controller);
  ASSERT_TRUE(posted) << "the grip was never posted";

  activate(kGeneration);  // the new controller makes the records afresh
  const ChildExit ended = waitChild(waiting);
  EXPECT_TRUE(ended.exited && ended.code == 4)
      << "the waiting grip must end with its exception, not wait for ever: " << ended;
  expectGripAndReleaseComplete();
}

TEST_F(FaultTest, ACommandKilledInTheMiddleOfItsWaitLeavesNothingBehind) {
  activate(kGeneration);
  board_->refuseWrites(gripPort(kGeneration), true);  // so the grip keeps waiting
  const pid_t waiting = spawnCommand({"grip", "block"});
  const bool taken = waitUntil(
      [&] { return device_->shm_request_id_.getData()->get() == 1u && sharedAction() == NONE; });
  killAndReap(waiting);
  ASSERT_TRUE(taken) << "the monitor never took the grip";
  board_->refuseWrites(gripPort(kGeneration), false);
  expectGripAndReleaseComplete();
}

struct WriteFault {
  const char* name;
  bool throws;  // else the board refuses the grip output
};

void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.name; }

class WriteFaultTest : public FaultTest, public testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFaultTest, AFailedOutputWriteMidActionLeavesTheGripperUsable) {
  activate(kGeneration);
  captureLog();  // the monitor logs the failed switches
  if (GetParam().throws) {
    board_->throwOnWrite(true);
  } else {
    board_->refuseWrites(gripPort(kGeneration), true);
  }
  const ChildExit posted = runCommand({"grip", "noblock"});
  const bool taken = waitUntil([&] { return sharedAction() == NONE; });
  // The monitor reads the board at the start of each cycle: two more reads mean the cycle
  // that took the grip (and logged its failed switch) is over.
  const std::uint64_t reads = vacuum_->reads();
  EXPECT_TRUE(waitUntil([&] { return vacuum_->reads() >= reads + 2; }));
  EXPECT_EQ(sharedStatus(), RELEASED);
  board_->throwOnWrite(false);
  board_->refuseWrites(gripPort(kGeneration), false);
  const std::string log = capturedLog();
  ASSERT_TRUE(posted.success()) << posted;
  ASSERT_TRUE(taken) << "the monitor never took the grip";
  EXPECT_NE(log.find("Unable to set digital output for grip (IN1) to true."), std::string::npos)
      << log;
  expectGripAndReleaseComplete();
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteFaultTest,
                         testing::Values(WriteFault{"Refused", false}, WriteFault{"Throws", true}),
                         [](const testing::TestParamInfo<WriteFault>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FaultTest, TheGrippedInputDisappearingAndComingBack) {
  activate(kGeneration);
  captureLog();  // the monitor logs each reading without the input
  board_->removeInput(grippedInput(kGeneration));
  const bool error_published = waitUntil([&] { return sharedStatus() == STATUS_ERROR; });
  const ChildExit grip = runCommand({"grip", "block"});
  board_->setInput(grippedInput(kGeneration), 0.0);
  const bool back = waitUntil([&] { return sharedStatus() == RELEASED; });
  capturedLog();
  ASSERT_TRUE(error_published);
  EXPECT_TRUE(grip.exited && grip.code == 4)
      << "a grip without the input ends 'Bad status': " << grip;
  ASSERT_TRUE(back);
  expectGripAndReleaseComplete();
}

}  // namespace
}  // namespace tolvan_test
