// Polls a value every cycle; reports every reading and every change.
#pragma once

#include <functional>
#include <utility>

#include "tolvan_gripper/periodic_thread.h"

namespace vomu_tolvan_gripper {

/// On start the value is read once and remembered without being reported. Each cycle then
/// reads it, calls the tick function with it and, when it differs from the previous
/// reading, the on-change function. The functions run on the worker and must not throw.
template <typename T>
class ValueMonitor {
 public:
  /// `on_stop` (may be empty) runs on the worker after its last cycle (see PeriodicThread);
  /// `on_start` (may be empty) runs on the worker before the first reading, so before a
  /// successful start() returns.
  ValueMonitor(std::function<T()> get_value_function,
               std::function<void(T)> on_value_changed_method, std::function<void(T)> tick_method,
               int sleep_ms, std::function<void()> on_stop = nullptr,
               std::function<void()> on_start = nullptr)
      : get_value_function_(std::move(get_value_function)),
        on_value_changed_method_(std::move(on_value_changed_method)),
        tick_method_(std::move(tick_method)),
        on_start_(std::move(on_start)),
        periodic_thread_([this] { init(); }, [this] { cycle(); }, sleep_ms, std::move(on_stop)) {}
  virtual ~ValueMonitor() = default;
  ValueMonitor(const ValueMonitor&) = delete;
  ValueMonitor& operator=(const ValueMonitor&) = delete;

  bool start(int timeout_ms) { return periodic_thread_.start(timeout_ms); }
  bool stop(int timeout_ms) { return periodic_thread_.stop(timeout_ms); }
  bool holdsThread() const { return periodic_thread_.holdsThread(); }
  /// See PeriodicThread::running(). Owner's thread only.
  bool running() const { return periodic_thread_.running(); }
  /// See PeriodicThread::cycling(). Any thread; false during the first reading.
  bool cycling() const { return periodic_thread_.cycling(); }

 private:
  void init() {
    if (on_start_) on_start_();
    last_value_ = get_value_function_();
  }
  void cycle() {
    const T value = get_value_function_();
    tick_method_(value);
    if (value != last_value_) on_value_changed_method_(value);
    last_value_ = value;
  }

  std::function<T()> get_value_function_;
  std::function<void(T)> on_value_changed_method_;
  std::function<void(T)> tick_method_;
  std::function<void()> on_start_;
  // Declared before the thread: the worker uses it until the thread's destructor joins.
  T last_value_{};
  PeriodicThread periodic_thread_;
};

}  // namespace vomu_tolvan_gripper
