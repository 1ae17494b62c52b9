#include "services/signal_history.h"

#include <algorithm>

namespace tolvan_sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A caller tells the newest sample it has by its time, sent as decimal text, and takes a
// sample within a millisecond of it for the same one: samples are kept further apart.
constexpr std::chrono::milliseconds MIN_GAP{2};
// Below this change from one sample to the next the input is still (a vented cup's last
// microvolts take a minute to reach zero and would keep the sampler awake all that time).
constexpr double STILL_VOLTS = 1e-6;

bool sameSignals(const SignalSample& a, const SignalSample& b) {
  if (a.power != b.power || a.grip != b.grip || a.release != b.release) return false;
  if (!a.input || !b.input) return !a.input && !b.input;
  return std::abs(*a.input - *b.input) <= STILL_VOLTS;
}

}  // namespace

SignalHistory::SignalHistory(std::function<SignalSample()> read, std::chrono::milliseconds period,
                             std::chrono::seconds span, Subscribe subscribe)
    : read_(std::move(read)),
      period_(period),
      span_(span),
      subscribe_(std::move(subscribe)),
      watched_until_(SteadyClock::now()) {
  thread_ = std::thread([this] { run(); });
  if (subscribe_) subscribe_([this] { changed(); });
}

SignalHistory::~SignalHistory() {
  // First no more notices, then no more thread: a notice may arrive until the first ends.
  if (subscribe_) subscribe_(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::vector<SignalSample> SignalHistory::last(double seconds, double after) {
  if (!(seconds > 0.0)) return {};
  bool fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A sampler at its pace is at most a period late; one asleep takes none until told.
    const auto age = SteadyClock::now() - newest_at_;
    fresh = !samples_.empty() && age < (sleeping_ ? period_ : 2 * period_);
  }
  if (!fresh) {
    // Read outside the lock: the board's lock is taken before ours where it tells a change.
    const SignalSample sample = read_();
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      appendLocked(sample, SteadyClock::now());
      // Whatever moved the signals without a notice, the sampler follows it from now on.
      wake = sleeping_ && !still_;
    }
    if (wake) wake_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (samples_.empty()) return {};
  const double from = samples_.back().time - std::min(seconds, double(span_.count()));
  // Times rise along the deque; asked for what is new, this copies only that.
  const auto first = std::partition_point(
      samples_.begin(), samples_.end(),
      [from, after](const SignalSample& s) { return s.time < from || s.time <= after; });
  return std::vector<SignalSample>(first, samples_.end());
}

void SignalHistory::watch() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_until_ = SteadyClock::now() + span_;
    // Asleep because still, it goes on sleeping: only a sampler nobody watched resumes.
    wake = sleeping_ && !still_;
  }
  if (wake) wake_.notify_all();
}

void SignalHistory::changed() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_ = true;
    wake = sleeping_;
  }
  if (wake) wake_.notify_all();
}

void SignalHistory::appendLocked(const SignalSample& sample, SteadyClock::time_point at) {
  if (!samples_.empty() && at - newest_at_ < MIN_GAP) return;
  // A sample read before the newest was appended (a query's read racing the sampler's, or a
  // clock set back) would break the time order that last() searches by.
  if (!samples_.empty() && !(sample.time > samples_.back().time)) return;
  const bool same = !samples_.empty() && sameSignals(samples_.back(), sample);
  if (still_ && !same && at - newest_at_ > period_ + MIN_GAP) {
    // The signals held their last reading until about now: say so before the step.
    SignalSample held = samples_.back();
    held.time = sample.time - std::chrono::duration<double>(period_).count();
    if (held.time > samples_.back().time) samples_.push_back(held);
  }
  samples_.push_back(sample);
  newest_at_ = at;
  still_ = same;
  while (samples_.front().time < sample.time - double(span_.count())) samples_.pop_front();
}

void SignalHistory::run() {
  auto next = SteadyClock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const bool watched = SteadyClock::now() < watched_until_;
    if (!watched || (still_ && !changed_)) {
      // Nobody looks, or nothing moves: sleep until someone looks or something changes.
      if (!watched) still_ = false;  // resumed, it starts with a sample of its own
      sleeping_ = true;
      wake_.wait(lock, [this] {
        return stopping_ || (SteadyClock::now() < watched_until_ && (changed_ || !still_));
      });
      sleeping_ = false;
      if (stopping_) break;
      next = SteadyClock::now();
    }
    changed_ = false;
    lock.unlock();
    const SignalSample sample = read_();
    lock.lock();
    appendLocked(sample, SteadyClock::now());
    // A fixed pace, not a fixed pause: the plot's time axis stays even.
    next += period_;
    const auto now = SteadyClock::now();
    if (next < now) next = now;
    wake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

}  // namespace tolvan_sim
