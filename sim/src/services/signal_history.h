// The recent course of the gripper's signals, sampled on a thread of its own, so the
// front-end page can draw the last seconds at once instead of waiting for its own polls.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/optional.hpp>

namespace tolvan_sim {

/// One reading of the board.
struct SignalSample {
  double time = 0.0;              ///< seconds since the epoch
  boost::optional<double> input;  ///< the gripped input; none while its record is dropped
  bool power = false;
  bool grip = false;
  bool release = false;
};

/// Samples `read` every `period` on its own thread and keeps the samples of the last
/// `span`. `read` must be safe to call from that thread. It samples only while watched: for a
/// `span` after each watch(); before the first and between them it sleeps, so an idle
/// controller nobody looks at is not woken every period.
///
/// While watched, it also sleeps once two samples in a row read the same: a still signal
/// needs no samples between its ends. changed() wakes it, and it then first repeats the
/// last sample a period before the new one, so the line drawn through the samples keeps its
/// corners. A query whose newest sample is older than a period takes one at once, so the
/// newest sample a caller sees is always recent.
class SignalHistory {
 public:
  /// Hands the history's change notice to whatever sees the signals change (null: stop
  /// calling it); called once at construction and once at destruction.
  using Subscribe = std::function<void(std::function<void()>)>;

  SignalHistory(std::function<SignalSample()> read, std::chrono::milliseconds period,
                std::chrono::seconds span, Subscribe subscribe = nullptr);
  /// Unsubscribes, then stops and joins the sampling thread.
  ~SignalHistory();
  SignalHistory(const SignalHistory&) = delete;
  SignalHistory& operator=(const SignalHistory&) = delete;

  /// The samples of the last `seconds` (at most the span kept) whose time is after `after`,
  /// oldest first. Thread-safe.
  std::vector<SignalSample> last(double seconds, double after = -HUGE_VAL);
  /// Someone looks: keep sampling for another span (and resume at once if asleep).
  /// Thread-safe.
  void watch();
  /// The signals changed by a step (an output written, a control set): sample again if
  /// asleep because they were still. Thread-safe; takes only the history's own lock.
  void changed();

 private:
  void run();
  /// Appends unless another sample was appended less than MIN_GAP ago, after a copy of
  /// the held reading when a still signal stepped; updates still_. Under mutex_.
  void appendLocked(const SignalSample& sample, std::chrono::steady_clock::time_point at);

  const std::function<SignalSample()> read_;
  const std::chrono::milliseconds period_;
  const std::chrono::seconds span_;
  const Subscribe subscribe_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool sleeping_ = false;  ///< the thread waits for watch() or changed()
  bool still_ = false;     ///< the last two samples read the same
  bool changed_ = false;   ///< changed() since the last sample
  std::chrono::steady_clock::time_point watched_until_;
  std::chrono::steady_clock::time_point newest_at_;  ///< when the newest sample was taken
  std::deque<SignalSample> samples_;
  std::thread thread_;
};

}  // namespace tolvan_sim
