/*
 * A thread of its own fills a bounded queue of samples while somebody watches, and callers copy
 * the tail of it. One mutex guards the samples, the watch deadline and the stop flag, and one
 * condition variable carries both wake-ups, a renewed watch and the destructor's stop. The read
 * callback runs with the mutex released, so a slow reading does not hold up last() or watch().
 */
#include "transport/signal_history.h"

#include <algorithm>

namespace tolvan_sim {

SignalHistory::SignalHistory(std::function<SignalSample()> read, std::chrono::milliseconds period,
                             std::chrono::seconds span)
    : read_(std::move(read)),
      period_(period),
      span_(span),
      watched_until_(std::chrono::steady_clock::now()) {
  thread_ = std::thread([this] { run(); });
}

SignalHistory::~SignalHistory() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::vector<SignalSample> SignalHistory::last(double seconds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (samples_.empty() || !(seconds > 0.0)) return {};
  // Counted back from the newest sample, not from the present: with samples from 10 s to 20 s,
  // last(3) returns those from 17 s on, even long after sampling paused.
  const double from = samples_.back().time - std::min(seconds, double(span_.count()));
  const auto first = std::find_if(samples_.begin(), samples_.end(),
                                  [from](const SignalSample& s) { return s.time >= from; });
  return std::vector<SignalSample>(first, samples_.end());
}

void SignalHistory::watch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_until_ = std::chrono::steady_clock::now() + span_;
  }
  wake_.notify_all();
}

void SignalHistory::run() {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= watched_until_) {
      // Nobody looks: sleep until someone does, then start a fresh pace.
      wake_.wait(lock,
                 [this] { return stopping_ || std::chrono::steady_clock::now() < watched_until_; });
      if (stopping_) break;
      next = std::chrono::steady_clock::now();
    }
    lock.unlock();
    SignalSample sample = read_();
    lock.lock();
    samples_.push_back(sample);
    while (samples_.front().time < sample.time - double(span_.count())) samples_.pop_front();
    // A fixed pace, not a fixed pause: the plot's time axis stays even.
    next += period_;
    const auto now = std::chrono::steady_clock::now();
    // After an overrun the missed ticks are dropped, not made up in a burst.
    if (next < now) next = now;
    wake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

}  // namespace tolvan_sim
