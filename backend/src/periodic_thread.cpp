#include "tolvan_gripper/periodic_thread.h"

#include <chrono>
#include <utility>

namespace vomu_tolvan_gripper {

namespace {
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

PeriodicThread::PeriodicThread(std::function<void()> init_method,
                               std::function<void()> cycle_method, int sleep_ms,
                               std::function<void()> exit_method)
    : init_method_(std::move(init_method)),
      cycle_method_(std::move(cycle_method)),
      sleep_ms_(sleep_ms),
      exit_method_(std::move(exit_method)) {}

PeriodicThread::~PeriodicThread() {
  // Destroying a joinable std::thread would end the process.
  stop_request_ = true;
  if (periodic_thread_.joinable()) periodic_thread_.join();
}

bool PeriodicThread::start(int timeout_ms) {
  // The worker cannot start itself again, and must not touch the thread object that the
  // owner is assigning.
  if (onWorker() || periodic_thread_.joinable()) return false;
  initialized_ = false;
  stop_request_ = false;
  periodic_thread_ = std::thread([this] { run(); });
  for (int waited = 0; waited < timeout_ms && !initialized_; ++waited) sleepMs(1);
  return initialized_;
}

bool PeriodicThread::stop(int timeout_ms) {
  stop_request_ = true;
  // The worker cannot wait for its own end, nor join itself (that would end the process);
  // the owner may still be assigning the thread object it would read.
  if (onWorker()) return false;
  for (int waited = 0; waited < timeout_ms && initialized_; ++waited) sleepMs(1);
  if (initialized_) return false;
  if (periodic_thread_.joinable()) periodic_thread_.join();
  return true;
}

void PeriodicThread::run() {
  worker_id_ = std::this_thread::get_id();
  init_method_();
  initialized_ = true;
  while (!stop_request_) {
    cycle_method_();
    sleepMs(sleep_ms_);
  }
  if (exit_method_) exit_method_();
  // Before the flag: once stop() sees the worker gone, a thread that reuses this id is
  // not taken for the worker.
  worker_id_ = std::thread::id();
  initialized_ = false;
}

}  // namespace vomu_tolvan_gripper
