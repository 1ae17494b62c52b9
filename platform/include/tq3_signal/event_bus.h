// The host's event bus: typed events delivered on one worker thread, in publishing order.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <utility>

#include "tq3_program_api/cmd_result.h"

namespace tq3_signal {

/// Identifies one subscriber (a device, a host component); usually its address.
using SubscriberId = const void*;

class EventBus {
 public:
  /// Most events that may wait for delivery at once.
  static constexpr std::size_t MAX_QUEUED = 32;

  /// Starts no thread: the worker starts with the first queued event.
  EventBus();
  /// Stops the worker; events still waiting are dropped.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  /// Subscribes `who` to events of type E. One subscription per subscriber and event type:
  /// a second one is ignored and false is returned.
  template <typename E>
  bool subscribe(SubscriberId who, std::function<void(const E&)> callback) {
    return subscribeErased(who, std::type_index(typeid(E)),
                           [cb = std::move(callback)](const std::any& event) {
                             cb(*std::any_cast<std::shared_ptr<const E>>(event));
                           });
  }

  /// Queues an event for every subscriber of its type. Events without subscribers are
  /// dropped. Fails with Error(-1, "queue is full") when MAX_QUEUED events wait, and with
  /// Error(-1, "cannot start the event thread: ...") when the worker, started by the first
  /// queued event, cannot be.
  template <typename E>
  tq3_program_api::CmdResult<void*> publish(const E& event) {
    return publishErased(std::type_index(typeid(E)),
                         std::any(std::shared_ptr<const E>(std::make_shared<E>(event))));
  }

  /// Cancels every subscription of `who`. Waits for a delivery to `who` that is in progress,
  /// unless called from that delivery itself; afterwards no callback of `who` runs.
  void unsubscribeAll(SubscriberId who);

  /// Waits until every event published so far has been delivered. False on time-out.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  using ErasedCallback = std::function<void(const std::any&)>;
  struct Queued {
    std::type_index type;
    std::any event;
  };

  bool subscribeErased(SubscriberId who, std::type_index type, ErasedCallback callback);
  tq3_program_api::CmdResult<void*> publishErased(std::type_index type, std::any event);
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;       ///< wakes the worker: an event or stop
  std::condition_variable idle_cv_;  ///< wakes waiters: a delivery ended or the queue drained
  std::map<std::pair<SubscriberId, std::type_index>, std::shared_ptr<ErasedCallback>>
      subscriptions_;
  std::deque<Queued> queue_;
  SubscriberId delivering_to_ = nullptr;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace tq3_signal
