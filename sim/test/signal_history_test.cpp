// The signal history against a signal the test moves: what a caller with samples already
// gets, and a sampler that sleeps while the signal is still.
#include "services/signal_history.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan_sim {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds PERIOD{5};
constexpr std::chrono::seconds SPAN{60};
constexpr auto DEADLINE = std::chrono::seconds(20);  // generous: a loaded 2-core machine

// The board as the history reads it: a value the test sets, and a count of the reads.
class Signal {
 public:
  SignalSample read() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    if (moving_) input_ += 1.0;
    SignalSample sample;
    sample.time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A read that reports a time before the one of the read before it, as a read that
    // stalled before its sample was appended does.
    if (backwards_) sample.time = 1e9 - reads_;
    sample.input = input_;
    sample.power = true;
    return sample;
  }
  void set(double input, bool moving) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = input;
    moving_ = moving;
  }
  void runBackwards() {
    std::lock_guard<std::mutex> lock(mutex_);
    backwards_ = true;
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  double input_ = 0.0;
  bool moving_ = false;
  bool backwards_ = false;
  int reads_ = 0;
};

// Polls `condition` until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + DEADLINE;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

std::vector<double> times(const std::vector<SignalSample>& samples) {
  std::vector<double> out;
  out.reserve(samples.size());
  for (const auto& s : samples) out.push_back(s.time);
  return out;
}

TEST(SignalHistory, ACallerWithSamplesGetsOnlyNewerOnes) {
  Signal signal;
  signal.set(0.0, true);  // a new value every read: the sampler never sleeps
  SignalHistory history([&signal] { return signal.read(); }, PERIOD, SPAN);
  history.watch();
  std::vector<SignalSample> whole;
  ASSERT_TRUE(waitFor([&] { return (whole = history.last(30.0)).size() >= 6; }));
  const std::vector<double> all = times(whole);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1], all[i]);

  const double newest_had = all[2];
  const auto newer = history.last(30.0, newest_had);
  ASSERT_FALSE(newer.empty());
  for (const auto& s : newer) EXPECT_GT(s.time, newest_had);
  // The same samples as the whole window's, from the first after the caller's on.
  const std::vector<double> again = times(history.last(30.0));
  ASSERT_GE(again.size(), 3 + newer.size());
  EXPECT_EQ(times(newer), std::vector<double>(again.begin() + 3, again.begin() + 3 + newer.size()));

  EXPECT_TRUE(history.last(30.0, all.back() + 3600.0).empty());
  EXPECT_TRUE(history.last(0.0).empty());
  // A narrower window keeps to it, with or without the caller's newest.
  const auto narrow = history.last(0.012, newest_had);
  ASSERT_FALSE(narrow.empty());
  EXPECT_LE(narrow.back().time - narrow.front().time, 0.012);
}

// The history stays in time order, which a caller's "after" relies on: a sample older than
// the newest kept is left out.
TEST(SignalHistory, ASampleOlderThanTheNewestIsLeftOut) {
  Signal signal;
  signal.set(0.0, true);
  signal.runBackwards();
  SignalHistory history([&signal] { return signal.read(); }, PERIOD, SPAN);
  history.watch();
  ASSERT_TRUE(waitFor([&] { return signal.reads() >= 6; }));
  const std::vector<double> kept = times(history.last(30.0));
  ASSERT_FALSE(kept.empty());
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1], kept[i]);
  EXPECT_EQ(kept.size(), 1u);  // every later read was older than the first
}

TEST(SignalHistory, AStillSignalSleepsUntilItChanges) {
  Signal signal;
  signal.set(3.0, false);
  std::mutex notice_mutex;
  std::vector<std::function<void()>> notices;  // what the history subscribed, in order
  auto history = std::make_unique<SignalHistory>([&signal] { return signal.read(); }, PERIOD, SPAN,
                                                 [&](std::function<void()> notice) {
                                                   std::lock_guard<std::mutex> lock(notice_mutex);
                                                   notices.push_back(std::move(notice));
                                                 });
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_TRUE(notices[0]);
  history->watch();
  ASSERT_TRUE(waitFor([&] { return signal.reads() >= 2; }));

  // Two reads alike: no more reads while nothing changes. Twenty periods of nothing (a
  // sampler still at its pace would read about twenty times; one that sleeps, never).
  ASSERT_TRUE(waitFor([&] {
    const int before = signal.reads();
    std::this_thread::sleep_for(PERIOD * 4);
    return signal.reads() == before;
  }));
  const int asleep = signal.reads();
  std::this_thread::sleep_for(PERIOD * 20);
  EXPECT_EQ(signal.reads(), asleep);
  history->watch();  // a caller looking does not wake a sampler with nothing to sample
  std::this_thread::sleep_for(PERIOD * 4);
  EXPECT_EQ(signal.reads(), asleep);

  // A step, told: sampled at once, after the old value repeated a period before it.
  const double step_from =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  signal.set(9.0, false);
  notices[0]();
  std::vector<SignalSample> samples;
  ASSERT_TRUE(waitFor([&] {
    samples = history->last(30.0);
    return samples.back().input.value_or(-1.0) == 9.0;
  }));
  std::size_t step = 0;
  while (samples[step].input.value_or(-1.0) != 9.0) ++step;
  ASSERT_GE(step, 2u);
  EXPECT_EQ(samples[step - 1].input.value_or(-1.0), 3.0);
  EXPECT_NEAR(samples[step].time - samples[step - 1].time,
              std::chrono::duration<double>(PERIOD).count(),
              1e-6);  // epoch seconds: ulps of 0.2 us
  EXPECT_GE(samples[step].time, step_from);

  // Still again and asked a while later: a fresh newest sample, of the value held.
  ASSERT_TRUE(waitFor([&] {
    const int before = signal.reads();
    std::this_thread::sleep_for(PERIOD * 4);
    return signal.reads() == before;
  }));
  const double newest = history->last(30.0).back().time;
  std::this_thread::sleep_for(PERIOD * 3);
  const auto later = history->last(30.0, newest);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].input.value_or(-1.0), 9.0);

  history.reset();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_FALSE(notices[1]) << "the history did not unsubscribe";
}

}  // namespace
}  // namespace tolvan_sim
