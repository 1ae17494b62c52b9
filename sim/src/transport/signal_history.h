// The recent course of the gripper's signals, sampled on a thread of its own, so the
// front-end page can draw the last seconds at once instead of waiting for its own polls.
#pragma once

#include <chrono>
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
class SignalHistory {
 public:
  SignalHistory(std::function<SignalSample()> read, std::chrono::milliseconds period,
                std::chrono::seconds span);
  /// Stops and joins the sampling thread.
  ~SignalHistory();
  SignalHistory(const SignalHistory&) = delete;
  SignalHistory& operator=(const SignalHistory&) = delete;

  /// The samples of the last `seconds` (at most the span kept), oldest first. Thread-safe.
  std::vector<SignalSample> last(double seconds) const;
  /// Someone looks: keep sampling for another span (and resume at once if asleep).
  /// Thread-safe.
  void watch();

 private:
  void run();

  const std::function<SignalSample()> read_;
  const std::chrono::milliseconds period_;
  const std::chrono::seconds span_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point watched_until_;
  std::deque<SignalSample> samples_;
  std::thread thread_;
};

}  // namespace tolvan_sim
