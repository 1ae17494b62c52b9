// A worker thread that runs an init function once, then a cycle function with a fixed
// pause after each call, until it is asked to stop; then, optionally, an exit function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace vomu_tolvan_gripper {

class PeriodicThread {
 public:
  /// `exit_method` (may be empty) runs on the worker after its last cycle, before
  /// cycling() turns false: what the worker kept between cycles it lets go there, so a
  /// successful stop() finds it gone.
  PeriodicThread(std::function<void()> init_method, std::function<void()> cycle_method,
                 int sleep_ms, std::function<void()> exit_method = nullptr);
  /// Requests a stop and joins a worker that is still held.
  virtual ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  /// Launches the worker and waits up to about timeout_ms (1 ms polls) for its init
  /// function to return. True: the worker is cycling. A start while a worker is still held
  /// (running, or not yet joined after a failed stop) is refused with false and leaves
  /// that worker alone. Owner's thread; from the worker's own functions it is refused with
  /// false.
  bool start(int timeout_ms);
  /// Asks the worker to end and waits up to about timeout_ms for it. True: no worker runs
  /// and the thread has been joined (or none was started). False: the worker is still in
  /// its init function, cycle or pause; a later stop() joins it. Owner's thread; called
  /// from the worker's own functions (init, cycle or exit) it only requests the stop and
  /// returns false at once, without waiting or joining.
  bool stop(int timeout_ms);
  /// True while a worker thread is held (started and not yet joined). Owner's thread only.
  bool holdsThread() const { return periodic_thread_.joinable(); }
  /// True while a started worker has not been asked to stop: it is cycling, or still in
  /// its init function after a start() that gave up waiting. Owner's thread only.
  bool running() const { return periodic_thread_.joinable() && !stop_request_; }
  /// True from the return of the init function until the worker leaves its loop: the
  /// worker is cycling (or finishing its last cycle). Any thread.
  bool cycling() const { return initialized_.load(); }

 private:
  void run();
  bool onWorker() const { return worker_id_.load() == std::this_thread::get_id(); }

  std::function<void()> init_method_;
  std::function<void()> cycle_method_;
  std::int32_t sleep_ms_;
  std::function<void()> exit_method_;
  std::thread periodic_thread_;
  std::atomic<bool> stop_request_{true};
  std::atomic<bool> initialized_{false};
  // The running worker's id (none while no worker runs): the worker's own calls of start()
  // and stop() are told apart by it without reading periodic_thread_, which start() may
  // be assigning meanwhile.
  std::atomic<std::thread::id> worker_id_{};
};

}  // namespace vomu_tolvan_gripper
