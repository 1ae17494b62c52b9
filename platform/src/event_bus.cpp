#include "tq3_signal/event_bus.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tolvan_support/write_all.h"

namespace tq3_signal {

using tq3_program_api::CmdResult;

namespace {

// One write per line: other threads of the host write to standard error too, and a line
// written in pieces can be split by theirs.
void writeLine(const std::string& text) { tolvan_support::writeAll(STDERR_FILENO, text + "\n"); }

}  // namespace

// The worker starts with the first event: a host process that never publishes (a short
// command-line client) pays no thread for the bus.
EventBus::EventBus() = default;

EventBus::~EventBus() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  idle_cv_.notify_all();
  // The bus must not be destroyed from one of its own callbacks: joining there is impossible.
  if (worker_.joinable()) {
    worker_.join();
  }
}

bool EventBus::subscribeErased(SubscriberId who, std::type_index type, ErasedCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscriptions_
      .emplace(std::make_pair(who, type), std::make_shared<ErasedCallback>(std::move(callback)))
      .second;
}

CmdResult<void*> EventBus::publishErased(std::type_index type, std::any event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool subscribed = false;
    for (const auto& entry : subscriptions_) {
      if (entry.first.second == type) {
        subscribed = true;
        break;
      }
    }
    if (!subscribed || stop_) {
      return CmdResult<void*>::Success();
    }
    if (queue_.size() >= MAX_QUEUED) {
      return CmdResult<void*>::Error(-1, "queue is full");
    }
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        return CmdResult<void*>::Error(-1,
                                       std::string("cannot start the event thread: ") + e.what());
      }
    }
    queue_.push_back(Queued{type, std::move(event)});
  }
  cv_.notify_all();
  return CmdResult<void*>::Success();
}

void EventBus::unsubscribeAll(SubscriberId who) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    it = it->first.first == who ? subscriptions_.erase(it) : std::next(it);
  }
  // On the worker the delivery in progress is the caller itself (or another subscriber's,
  // which is not waited for); waiting there would never end.
  if (std::this_thread::get_id() == worker_.get_id()) {
    return;
  }
  idle_cv_.wait(lock, [&] { return delivering_to_ != who; });
}

bool EventBus::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto idle = [&] { return queue_.empty() && !busy_; };
  if (std::this_thread::get_id() == worker_.get_id()) {
    return idle();  // a callback waiting for its own delivery to end would wait forever
  }
  return idle_cv_.wait_for(lock, timeout, idle);
}

void EventBus::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) {
      return;
    }
    Queued queued = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;

    std::vector<SubscriberId> targets;
    for (const auto& entry : subscriptions_) {
      if (entry.first.second == queued.type) {
        targets.push_back(entry.first.first);
      }
    }
    for (SubscriberId who : targets) {
      if (stop_) {
        break;
      }
      // Look again under the lock: an earlier callback may have cancelled this subscription.
      const auto it = subscriptions_.find(std::make_pair(who, queued.type));
      if (it == subscriptions_.end()) {
        continue;
      }
      std::shared_ptr<ErasedCallback> callback = it->second;
      delivering_to_ = who;
      lock.unlock();
      try {
        (*callback)(queued.event);
      } catch (const std::exception& e) {
        writeLine(std::string("event bus: a subscriber's callback threw: ") + e.what());
      } catch (...) {
        writeLine("event bus: a subscriber's callback threw a non-standard exception");
      }
      // A cancelled subscription's callback dies here; its captures may use the bus.
      callback.reset();
      lock.lock();
      delivering_to_ = nullptr;
      idle_cv_.notify_all();
    }
    lock.unlock();
    queued.event.reset();  // outside the lock, like the callbacks
    lock.lock();
    busy_ = false;
    idle_cv_.notify_all();
  }
}

}  // namespace tq3_signal
