#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "tq3rc_api/simulated_tool_board.h"

namespace {

using tq3rc_api::DUID;
using tq3rc_api::GPIOFloat;
using tq3rc_api::GPIOInt64;
using tq3rc_api::SimulatedToolBoard;
using SysId = tq3rc_api::IOData::SysId;

constexpr int ALL = tq3rc_api::IOData::IOTARGET_ALL;
const DUID SUCTION = SysId::OPORT(1, SysId::TOOLBOARD, SysId::DIGITAL);
const DUID RELEASE = SysId::OPORT(2, SysId::TOOLBOARD, SysId::DIGITAL);
const DUID VOLTAGE_1 = SysId::IPORT(1, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE);

// GoogleTest builds a new fixture for each test, so every test starts with its own untouched
// board.
class BoardTest : public ::testing::Test {
 protected:
  // Sends the outputs as one txGPIO call. The first array is left out as a null pointer with count
  // 0; a null pointer with a nonzero count is refused, see MalformedWritesAreBadArguments.
  tq3rc_api::CmdResult write(std::vector<GPIOInt64> outputs) {
    return board_.txGPIO(tq3rc_api::CmdTXGPIOParams{}, nullptr, 0, outputs.data(),
                         static_cast<std::uint32_t>(outputs.size()), 0, 0);
  }
  /// What a device sees: every record the board serves since the last refresh.
  std::vector<boost::shared_ptr<const GPIOFloat>> served() {
    std::vector<boost::shared_ptr<const GPIOFloat>> records;
    const std::int32_t count = board_.getGPIOFloatCount(ALL);
    // An overridden count may be negative. Without the clamp, -3 would become a huge size_t and
    // reserve() would throw; with it the result is just empty.
    records.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (std::int32_t i = 0; i < count; ++i) {
      records.push_back(board_.getGPIOFloat(i, ALL));
    }
    return records;
  }
  static std::vector<DUID> ids(const std::vector<boost::shared_ptr<const GPIOFloat>>& records) {
    std::vector<DUID> out;
    out.reserve(records.size());
    for (const auto& r : records) {
      // A null record becomes id 0 instead of being skipped, so positions in the result still
      // match the slot indexes.
      out.push_back(r ? r->gpio_id_ : 0u);
    }
    return out;
  }

  SimulatedToolBoard board_;
};

TEST_F(BoardTest, FreshBoardServesItsFiveInputsAtZero) {
  const auto records = served();
  // The order matters as much as the ids: later tests read VOLTAGE_1 at index 0 and expect the
  // gripped input to be the fifth slot.
  const std::vector<DUID> expected = {
      VOLTAGE_1, SysId::IPORT(2, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE),
      SysId::IPORT(3, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE),
      SysId::IPORT(4, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE), tq3rc_api::FIXED_GRIPPED_INPUT_ID};
  EXPECT_EQ(ids(records), expected);
  for (const auto& r : records) {
    EXPECT_EQ(r->value_, 0.0);
  }
  EXPECT_FALSE(board_.output(SUCTION));
  EXPECT_TRUE(board_.writes().empty());
}

TEST_F(BoardTest, RecordsWritesInOrderAndRefusedPortKeepsItsState) {
  ASSERT_EQ(write({{SUCTION, 1, 5}, {RELEASE, 0, 5}}).err_code_, tq3rc_api::ERR_OK);
  board_.refuseWrites(SUCTION, true);

  // One refused port makes the whole call report ERR_REFUSED, yet the other output of the same
  // call is still carried out, so RELEASE goes from 0 to 1.
  const auto refused = write({{SUCTION, 0, 6}, {RELEASE, 1, 6}});
  EXPECT_EQ(refused.err_code_, tq3rc_api::ERR_REFUSED);

  // Refused writes are in the history too, marked as not accepted, which gives four entries for
  // two calls of two outputs.
  const auto writes = board_.writes();
  ASSERT_EQ(writes.size(), 4u);
  const std::vector<std::pair<DUID, bool>> expected = {
      {SUCTION, true}, {RELEASE, true}, {SUCTION, false}, {RELEASE, true}};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].gpio_id_, expected[i].first) << i;
    EXPECT_EQ(writes[i].accepted_, expected[i].second) << i;
  }
  EXPECT_TRUE(board_.isOn(SUCTION));
  // The id is still 5 from the first call, not 6, so the refused write changed neither the value
  // nor the configuration id.
  EXPECT_EQ(board_.output(SUCTION)->config_id_, 5u);
  EXPECT_TRUE(board_.isOn(RELEASE));

  board_.refuseWrites(SUCTION, false);
  EXPECT_EQ(write({{SUCTION, 0, 7}}).err_code_, tq3rc_api::ERR_OK);
  EXPECT_FALSE(board_.isOn(SUCTION));
  board_.clearWrites();
  EXPECT_TRUE(board_.writes().empty());
}

TEST_F(BoardTest, RequestIdsCountUp) {
  const auto first = write({{SUCTION, 1, 0}});
  const auto second = write({{SUCTION, 0, 0}});
  EXPECT_GT(second.request_id_, first.request_id_);
}

TEST_F(BoardTest, ThrowOnWriteThrowsAndRecordsNothing) {
  board_.throwOnWrite(true);
  EXPECT_THROW(write({{SUCTION, 1, 0}}), std::runtime_error);
  EXPECT_TRUE(board_.writes().empty());
  board_.throwOnWrite(false);
  EXPECT_EQ(write({{SUCTION, 1, 0}}).err_code_, tq3rc_api::ERR_OK);
}

// Gives the outcome as a bool so that it can be compared with an expectation computed in a loop.
// Only std::runtime_error counts; an exception of another type passes through and fails the test.
bool throws(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

TEST_F(BoardTest, ThrowOnReadFailsOnlyTheChosenRead) {
  using Fault = SimulatedToolBoard::ReadFault;
  for (Fault fault : {Fault::REFRESH, Fault::FLOAT_COUNT, Fault::FLOAT_RECORD}) {
    // Setting a fault replaces the one before: in the second round refresh() works again and only
    // the count throws.
    board_.throwOnRead(fault);
    EXPECT_EQ(fault == Fault::REFRESH, throws([&] { board_.refresh(0); }));
    EXPECT_EQ(fault == Fault::FLOAT_COUNT, throws([&] { board_.getGPIOFloatCount(ALL); }));
    EXPECT_EQ(fault == Fault::FLOAT_RECORD, throws([&] { board_.getGPIOFloat(0, ALL); }));
  }
  board_.throwOnRead(Fault::NONE);
  EXPECT_EQ(board_.refresh(0), 0);
  EXPECT_EQ(board_.getGPIOFloatCount(ALL), 5);
  EXPECT_NE(board_.getGPIOFloat(0, ALL), nullptr);
}

TEST_F(BoardTest, MalformedWritesAreBadArguments) {
  const GPIOInt64 one{SUCTION, 1, 0};
  const tq3rc_api::CmdTXGPIOParams params;
  // Each of the three calls breaks one thing: a null output array with count 1, a null first array
  // with count 2, and a nonzero argument after the output count. None may leave a trace in the
  // history or the outputs.
  EXPECT_EQ(board_.txGPIO(params, nullptr, 0, nullptr, 1, 0, 0).err_code_,
            tq3rc_api::ERR_BAD_ARGUMENT);
  EXPECT_EQ(board_.txGPIO(params, nullptr, 2, &one, 1, 0, 0).err_code_,
            tq3rc_api::ERR_BAD_ARGUMENT);
  EXPECT_EQ(board_.txGPIO(params, nullptr, 0, &one, 1, 1, 0).err_code_,
            tq3rc_api::ERR_BAD_ARGUMENT);
  EXPECT_TRUE(board_.writes().empty());
  EXPECT_FALSE(board_.output(SUCTION));
}

TEST_F(BoardTest, InputChangesAreServedAfterRefresh) {
  const DUID extra = SysId::IPORT(8, SysId::TOOLBOARD, SysId::ANALOG);
  board_.setInput(VOLTAGE_1, 13.5);
  board_.removeInput(tq3rc_api::FIXED_GRIPPED_INPUT_ID);
  board_.addNullRecord();
  board_.addDuplicateRecord(VOLTAGE_1, 2.0);
  board_.setInput(extra, std::numeric_limits<double>::quiet_NaN());

  EXPECT_EQ(served().size(), 5u) << "served before the refresh";
  EXPECT_EQ(board_.input(VOLTAGE_1).value_or(-1.0), 13.5)
      << "the board itself sees the change at once";

  ASSERT_EQ(board_.refresh(0), 0);
  const auto records = served();
  // Five slots at the start, one removed, then a null, a duplicate and a new id appended: 5 - 1 +
  // 3 = 7. Removal closes the gap, so the null record lands at index 4.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0]->value_, 13.5);
  EXPECT_EQ(records[3]->gpio_id_, SysId::IPORT(4, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE));
  EXPECT_EQ(records[4], nullptr);
  EXPECT_EQ(records[5]->gpio_id_, VOLTAGE_1);
  EXPECT_EQ(records[5]->value_, 2.0);
  EXPECT_EQ(records[6]->gpio_id_, extra);
  EXPECT_TRUE(std::isnan(records[6]->value_));
  EXPECT_FALSE(board_.input(tq3rc_api::FIXED_GRIPPED_INPUT_ID));

  // Setting an id with several slots sets them all.
  board_.setInput(VOLTAGE_1, 1.0);
  board_.refresh(0);
  // Index 5 is the duplicate, which held 2.0; checking index 0 alone would miss a setInput() that
  // stops at the first match.
  EXPECT_EQ(board_.getGPIOFloat(5, ALL)->value_, 1.0);
}

TEST_F(BoardTest, OutOfRangeIndexesAndCountOverride) {
  EXPECT_EQ(board_.getGPIOFloat(-1, ALL), nullptr);
  EXPECT_EQ(board_.getGPIOFloat(5, ALL), nullptr);

  for (std::int32_t count : {0, -3, 9}) {
    // The override acts at once, without a refresh, and changes only the announced count, not the
    // slots behind it.
    board_.overrideFloatCount(count);
    EXPECT_EQ(board_.getGPIOFloatCount(ALL), count);
  }
  // The override is still 9 from the last round, so index 7 lies inside the announced count but
  // past the five real slots. Readers must therefore expect null below the count.
  EXPECT_EQ(board_.getGPIOFloat(7, ALL), nullptr) << "slots past the real ones stay empty";
  board_.overrideFloatCount(boost::none);
  EXPECT_EQ(board_.getGPIOFloatCount(ALL), 5);

  board_.setInputs({});
  board_.refresh(0);
  EXPECT_EQ(board_.getGPIOFloatCount(ALL), 0);
}

// Reads share one snapshot per refresh instead of copying under the lock; a record held
// by a caller must keep the values of its own refresh, and a thread must never be served
// another board's or an older refresh's snapshot.
TEST_F(BoardTest, ServedRecordsKeepTheirRefreshAndFollowTheirBoard) {
  board_.setInput(VOLTAGE_1, 1.0);
  board_.refresh(0);
  // Holding this pointer across the following refreshes is the point of the check at the end of
  // the loop.
  const auto held = board_.getGPIOFloat(0, ALL);
  // The last value, 4.0, stays on the board and is what the reads further down expect.
  for (double value : {2.0, 3.0, 4.0}) {
    board_.setInput(VOLTAGE_1, value);
    board_.refresh(0);
    EXPECT_EQ(board_.getGPIOFloat(0, ALL)->value_, value);
  }
  EXPECT_EQ(held->value_, 1.0) << "a held record changed under its holder";

  // Two boards read alternately from one thread.
  SimulatedToolBoard other;
  other.setInputs({GPIOFloat{VOLTAGE_1, 7.0, 0}});
  other.refresh(0);
  board_.refresh(0);
  // The boards differ in both count (5 and 1) and value (4.0 and 7.0), so a snapshot taken from
  // the wrong one shows in either call.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(board_.getGPIOFloatCount(ALL), 5);
    EXPECT_EQ(board_.getGPIOFloat(0, ALL)->value_, 4.0);
    EXPECT_EQ(other.getGPIOFloatCount(ALL), 1);
    EXPECT_EQ(other.getGPIOFloat(0, ALL)->value_, 7.0);
  }

  // A refresh on one thread is seen by a reader on another at its next read.
  std::thread([this] { EXPECT_EQ(board_.getGPIOFloat(0, ALL)->value_, 4.0); }).join();
  board_.setInput(VOLTAGE_1, 5.0);
  board_.refresh(0);
  std::thread([this] { EXPECT_EQ(board_.getGPIOFloat(0, ALL)->value_, 5.0); }).join();
}

TEST_F(BoardTest, ReadersOnOtherThreadsSeeWholeSnapshotsWhileRefreshing) {
  // Every refresh publishes n slots that all hold the value n; a reader must only ever
  // see records of one published set.
  const auto publish = [this](int n) {
    std::vector<boost::optional<GPIOFloat>> inputs;
    inputs.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) inputs.emplace_back(GPIOFloat{VOLTAGE_1, double(n), 0});
    board_.setInputs(inputs);
    board_.refresh(0);
  };
  // Must come before the readers start: the board's initial inputs are 0, and value 0 at index 0
  // would count as torn.
  publish(7);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  readers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The count and the records are separate calls, so another set may be published in
        // between. After a count of 7, a switch to a set of 3 makes indexes 3 to 6 null.
        const std::int32_t count = board_.getGPIOFloatCount(ALL);
        for (std::int32_t i = 0; i < count; ++i) {
          const auto record = board_.getGPIOFloat(i, ALL);
          if (!record) continue;  // a shorter set was published meanwhile
          const double v = record->value_;
          // A set of n slots has indexes 0 to n - 1 and value n throughout, so the value must be a
          // whole number above the index. Value 7 at index 4 fits; value 3 at index 4 cannot come
          // from one set.
          if (v != static_cast<double>(static_cast<int>(v)) || static_cast<int>(v) <= i) {
            torn.fetch_add(1);
          }
        }
      }
    });
  }
  // Sizes cycle through 1 to 7, so sets both grow and shrink under the readers.
  for (int round = 0; round < 2000; ++round) publish(1 + round % 7);
  // Has to precede the joins, since the readers loop until they see it.
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(BoardTest, ConcurrentWritesAreAllRecorded) {
  // The product, 2000 writes, must not exceed MAX_WRITE_HISTORY, or the oldest entries would be
  // dropped and the size check below would fail.
  constexpr int THREADS = 4;
  constexpr int WRITES = 500;
  std::vector<std::thread> threads;
  threads.reserve(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([this, t] {
      // Each thread writes its own port, so the order within a port is that thread's order however
      // the threads interleave.
      const DUID id = SysId::OPORT(t, SysId::TOOLBOARD, SysId::DIGITAL);
      for (int i = 0; i < WRITES; ++i) {
        write({{id, i, 0}});
        board_.refresh(0);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const auto writes = board_.writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(THREADS * WRITES));
  // Per port the writes keep the order they were made in.
  std::map<DUID, std::int64_t> next;
  for (const auto& w : writes) {
    // The map starts a port at 0, the first value its thread wrote, and counts up from there. A
    // lost, repeated or swapped write breaks the sequence.
    EXPECT_EQ(w.value_, next[w.gpio_id_]++);
  }
}

TEST_F(BoardTest, WriteHistoryKeepsOnlyTheLatestWrites) {
  const std::size_t cap = SimulatedToolBoard::MAX_WRITE_HISTORY;
  // Writes the values 0 to cap + 9. The ten oldest, 0 to 9, fall out, which leaves 10 at the
  // front.
  for (std::size_t i = 0; i < cap + 10; ++i) write({{SUCTION, static_cast<std::int64_t>(i), 0}});
  const auto writes = board_.writes();
  ASSERT_EQ(writes.size(), cap);
  EXPECT_EQ(writes.front().value_, 10) << "the oldest ones went first";
  EXPECT_EQ(writes.back().value_, static_cast<std::int64_t>(cap + 9));
  EXPECT_TRUE(board_.isOn(SUCTION)) << "the outputs themselves are unaffected";
}

/// Records what the board tells it, and drives input 1 from the suction output.
class RecordingDynamics : public tq3rc_api::BoardDynamics {
 public:
  void onWrite(tq3rc_api::BoardState& state, const GPIOInt64& written, Clock::time_point) override {
    written_.push_back(written);
    if (written.gpio_id_ == SUCTION) {
      // Only remembers the state; the input itself moves in the next update(), not during the
      // write.
      vacuum_ = written.value_ != 0;
    }
    (void)state;
  }
  void update(tq3rc_api::BoardState& state, Clock::time_point) override {
    ++updates_;
    for (auto& slot : state.inputs_) {
      // Slots can be empty after addNullRecord(), so the slot is tested before its id is read.
      if (slot && slot->gpio_id_ == VOLTAGE_1) {
        // Assigned on every run, even when the value stays the same. The board must compare values
        // and not take a run of the dynamics for a change.
        slot->value_ = vacuum_ ? 14.0 : 0.0;
      }
    }
  }

  std::vector<GPIOInt64> written_;
  int updates_ = 0;
  // Tests also set this directly, to move the input without any output write.
  bool vacuum_ = false;
};

// A refresh publishes a new snapshot exactly when something changed the inputs since the
// last one; otherwise readers keep the one they hold (no copy per monitor cycle). A new
// snapshot shows as a record at another address.
TEST_F(BoardTest, RefreshPublishesOnlyWhenTheInputsChanged) {
  struct Case {
    const char* what;
    // Runs between two refreshes; whether the second one publishes is what the case decides.
    std::function<void(SimulatedToolBoard&, RecordingDynamics&)> between;
    bool with_dynamics;
    bool publishes;
  };
  const std::vector<Case> cases = {
      {"nothing", [](SimulatedToolBoard&, RecordingDynamics&) {}, false, false},
      {"setInput, same value",
       [](SimulatedToolBoard& b, RecordingDynamics&) { b.setInput(VOLTAGE_1, 0.0); }, false, false},
      {"setInput", [](SimulatedToolBoard& b, RecordingDynamics&) { b.setInput(VOLTAGE_1, 3.0); },
       false, true},
      {"removeInput",
       [](SimulatedToolBoard& b, RecordingDynamics&) {
         b.removeInput(SysId::IPORT(4, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE));
       },
       false, true},
      {"addNullRecord", [](SimulatedToolBoard& b, RecordingDynamics&) { b.addNullRecord(); }, false,
       true},
      {"addDuplicateRecord",
       [](SimulatedToolBoard& b, RecordingDynamics&) { b.addDuplicateRecord(VOLTAGE_1, 1.0); },
       false, true},
      {"setInputs",
       [](SimulatedToolBoard& b, RecordingDynamics&) {
         b.setInputs({GPIOFloat{VOLTAGE_1, 0.0, 0}});
       },
       false, true},
      {"an output write without dynamics",
       [](SimulatedToolBoard& b, RecordingDynamics&) {
         const GPIOInt64 on{SUCTION, 1, 0};
         b.txGPIO(tq3rc_api::CmdTXGPIOParams{}, nullptr, 0, &on, 1, 0, 0);
       },
       false, false},
      {"dynamics that leave the inputs", [](SimulatedToolBoard&, RecordingDynamics&) {}, true,
       false},
      {"dynamics that move an input",
       [](SimulatedToolBoard&, RecordingDynamics& d) { d.vacuum_ = true; }, true, true},
      {"the dynamics' change seen first through input()",
       [](SimulatedToolBoard& b, RecordingDynamics& d) {
         d.vacuum_ = true;
         // The input() call runs the dynamics itself, so the change is already in the board when
         // refresh() comes. The refresh must still publish it, although its own update() changes
         // nothing more.
         EXPECT_EQ(b.input(VOLTAGE_1).value_or(-1.0), 14.0);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedToolBoard board;
    auto dynamics = boost::make_shared<RecordingDynamics>();
    if (c.with_dynamics) board.setDynamics(dynamics);
    board.refresh(0);
    // Holding the old record also keeps its memory in use, so a new record cannot turn up at the
    // same address and look unchanged.
    const auto before = board.getGPIOFloat(0, ALL);
    c.between(board, *dynamics);
    // Taken after the case's action, because input() may have run the dynamics too.
    const int updates = dynamics->updates_;
    board.refresh(0);
    if (c.with_dynamics) {
      EXPECT_EQ(dynamics->updates_, updates + 1) << "dynamics run at refresh";
    }
    const auto after = board.getGPIOFloat(0, ALL);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after.get() != before.get(), c.publishes);
    // Another thread's reader sees the same snapshot as this one.
    std::thread([&] { EXPECT_EQ(board.getGPIOFloat(0, ALL).get(), after.get()); }).join();
    // A second refresh with nothing new keeps it.
    board.refresh(0);
    EXPECT_EQ(board.getGPIOFloat(0, ALL).get(), after.get());
  }
}

// The dynamics' last change is published once they are removed, and then reads stop
// asking for them.
TEST_F(BoardTest, RemovedDynamicsLeaveTheirLastInputsPublished) {
  auto dynamics = boost::make_shared<RecordingDynamics>();
  board_.setDynamics(dynamics);
  board_.refresh(0);
  dynamics->vacuum_ = true;
  // Makes the dynamics move the input without publishing it. The refresh after their removal then
  // has a pending change but nobody left to report it.
  EXPECT_EQ(board_.input(VOLTAGE_1).value_or(-1.0), 14.0);
  board_.setDynamics(nullptr);
  board_.refresh(0);
  EXPECT_EQ(board_.getGPIOFloat(0, ALL)->value_, 14.0);
  const int updates = dynamics->updates_;
  board_.refresh(0);
  EXPECT_EQ(dynamics->updates_, updates);
}

TEST_F(BoardTest, DynamicsSeeWritesAndRunOnRefresh) {
  auto dynamics = boost::make_shared<RecordingDynamics>();
  board_.setDynamics(dynamics);
  board_.refuseWrites(RELEASE, true);

  write({{SUCTION, 1, 0}, {RELEASE, 1, 0}});
  ASSERT_EQ(dynamics->written_.size(), 1u) << "refused writes do not reach the dynamics";
  EXPECT_EQ(dynamics->written_[0].gpio_id_, SUCTION);

  board_.refresh(0);
  // A lower bound only, as calls other than refresh() may run the dynamics as well.
  EXPECT_GE(dynamics->updates_, 1);
  EXPECT_EQ(board_.getGPIOFloat(0, ALL)->value_, 14.0);

  // Reaches the dynamics like an ordinary write of 0. There is just one new entry, because RELEASE
  // never had an accepted write.
  board_.dropAllOutputs();
  EXPECT_FALSE(board_.isOn(SUCTION));
  ASSERT_EQ(dynamics->written_.size(), 2u);
  EXPECT_EQ(dynamics->written_[1].value_, 0);
  board_.refresh(0);
  EXPECT_EQ(board_.getGPIOFloat(0, ALL)->value_, 0.0);

  board_.setDynamics(nullptr);
  const int updates = dynamics->updates_;
  board_.refresh(0);
  EXPECT_EQ(dynamics->updates_, updates);
}

/// Dynamics that tell the board when they are at rest: input 1 follows `level`, which a
/// setter changes and then wakes the board, as a model's setters do.
class RestingDynamics : public tq3rc_api::BoardDynamics {
 public:
  void onWrite(tq3rc_api::BoardState&, const GPIOInt64&, Clock::time_point) override {}
  void update(tq3rc_api::BoardState& state, Clock::time_point) override {
    ++updates_;
    // One load: a setter between two would be applied as settled but never served.
    const double level = level_.load();
    for (auto& slot : state.inputs_) {
      if (slot && slot->gpio_id_ == VOLTAGE_1) slot->value_ = level;
    }
    applied_.store(level);
  }
  bool atRest() const override {
    const bool rest = applied_.load() == level_.load();
    if (yield_after_answer_) std::this_thread::yield();
    return rest;
  }
  void setLevel(double level) {
    level_.store(level);
    wake();
  }

  std::atomic<int> updates_{0};
  bool yield_after_answer_ = false;

 private:
  std::atomic<double> level_{0.0};
  std::atomic<double> applied_{-1.0};
};

// Dynamics at rest cost an idle refresh nothing; a setter of theirs on any thread is seen by
// the next refresh, whichever board they were last installed in, and one that outlives its
// board wakes nothing.
TEST_F(BoardTest, DynamicsAtRestAreSkippedUntilTheyWake) {
  auto dynamics = boost::make_shared<RestingDynamics>();
  board_.setDynamics(dynamics);
  board_.refresh(0);
  const int settled = dynamics->updates_.load();
  for (int i = 0; i < 3; ++i) board_.refresh(0);
  EXPECT_EQ(dynamics->updates_.load(), settled) << "refreshes at rest skip the dynamics";

  for (const double level : {3.0, 7.5, 0.0}) {
    SCOPED_TRACE(level);
    std::thread([&] { dynamics->setLevel(level); }).join();
    board_.refresh(0);
    EXPECT_EQ(board_.getGPIOFloat(0, ALL)->value_, level);
  }

  // Installed in a second board: the first one's end does not keep it from waking that one.
  SimulatedToolBoard second;
  {
    auto first = std::make_unique<SimulatedToolBoard>();
    first->setDynamics(dynamics);
    second.setDynamics(dynamics);
    second.refresh(0);
  }
  dynamics->setLevel(9.0);
  second.refresh(0);
  EXPECT_EQ(second.getGPIOFloat(0, ALL)->value_, 9.0);
  second.setDynamics(nullptr);
  dynamics->setLevel(1.0);  // installed nowhere: wakes nothing (and touches no board)
  EXPECT_EQ(second.getGPIOFloat(0, ALL)->value_, 9.0);
}

// A reader refreshing on one thread while another changes the dynamics sees every change:
// a wake-up between the board's question and its answer is not lost. Each round changes
// the level twice, the second change a varying spin after the first, so that some land
// while the reader's refresh is answering the first; the dynamics yield after answering,
// which widens that gap.
TEST_F(BoardTest, NoWakeUpIsLostWhileRefreshing) {
  auto dynamics = boost::make_shared<RestingDynamics>();
  dynamics->yield_after_answer_ = true;
  board_.setDynamics(dynamics);
  constexpr int ROUNDS = 300;
  std::atomic<bool> stop{false};
  std::atomic<double> seen{-1.0};
  std::thread reader([&] {
    while (!stop.load()) {
      board_.refresh(0);
      seen.store(board_.getGPIOFloat(0, ALL)->value_);
      std::this_thread::yield();
    }
  });
  int lost_at = 0;
  for (int round = 1; round <= ROUNDS && lost_at == 0; ++round) {
    const double last = 2.0 * round;
    dynamics->setLevel(last - 1.0);
    for (volatile int spin = 0; spin < (round % 50) * 20; spin = spin + 1) {
    }
    dynamics->setLevel(last);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.load() != last && lost_at == 0) {
      if (std::chrono::steady_clock::now() > deadline) lost_at = round;
      std::this_thread::yield();
    }
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(lost_at, 0) << "a change never reached the refreshed records";
}
}  // namespace
