/*
 * Checks the event bus, which queues published events and delivers them to subscribers on a worker
 * thread. Tests subscribe callbacks under an address used as id, publish, and call waitIdle before
 * reading what the callbacks recorded. Where timing matters, two gates hold the worker inside a
 * callback: one tells the test that delivery has started, the other lets it finish.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tq3_signal/event_bus.h"

namespace {

using platform_test::Gate;
using tq3_signal::EventBus;

struct Ping {
  int n = 0;
};
// Same content as Ping but a different type, since subscriptions are kept per event type.
struct Pong {
  int n = 0;
};

// Upper bound for waitIdle, so a stuck worker fails the test instead of hanging it.
constexpr std::chrono::seconds IDLE{10};

class EventBusTest : public ::testing::Test {
 protected:
  /// Publishes, waiting out a full queue: the worker drains it.
  template <typename E>
  void publishPatiently(const E& event) {
    for (;;) {
      const auto result = bus_.publish(event);
      if (result.ok()) {
        return;
      }
      // Only a full queue is worth retrying; any other refusal would repeat forever, so it ends
      // the loop as a failure.
      ASSERT_EQ(result.message_, "queue is full");
      std::this_thread::yield();
    }
  }

  // Callbacks capture locals of the test body, which die before this member. No delivery that
  // touches them may still be pending when the body ends.
  EventBus bus_;
  int a_ = 0, b_ = 0;  // addresses used as subscriber ids
};

TEST_F(EventBusTest, DeliversInPublishingOrderAcrossTypes) {
  std::vector<int> seen;  // only the worker writes it until waitIdle returns
  ASSERT_TRUE(bus_.subscribe<Ping>(&a_, [&](const Ping& p) { seen.push_back(p.n); }));
  ASSERT_TRUE(bus_.subscribe<Pong>(&a_, [&](const Pong& p) { seen.push_back(-p.n); }));

  std::vector<int> expected;
  for (int i = 1; i <= 300; ++i) {
    // Pongs are recorded as negative numbers, so one list shows type and order together: 1, 2, -3,
    // 4, 5, -6 and so on.
    if (i % 3 == 0) {
      publishPatiently(Pong{i});
      expected.push_back(-i);
    } else {
      publishPatiently(Ping{i});
      expected.push_back(i);
    }
  }
  ASSERT_TRUE(bus_.waitIdle(IDLE));
  EXPECT_EQ(seen, expected);
}

TEST_F(EventBusTest, OneSubscriptionPerSubscriberAndType) {
  std::atomic<int> first{0}, second{0}, other{0};
  EXPECT_TRUE(bus_.subscribe<Ping>(&a_, [&](const Ping&) { ++first; }));
  // The second callback is refused and the first one stays in place. The same id may still take
  // another type, and another id the same type.
  EXPECT_FALSE(bus_.subscribe<Ping>(&a_, [&](const Ping&) { ++second; }));
  EXPECT_TRUE(bus_.subscribe<Pong>(&a_, [&](const Pong&) {}));
  EXPECT_TRUE(bus_.subscribe<Ping>(&b_, [&](const Ping&) { ++other; }));

  ASSERT_TRUE(bus_.publish(Ping{}).ok());
  ASSERT_TRUE(bus_.waitIdle(IDLE));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(other, 1);
}

TEST_F(EventBusTest, EventsWithoutSubscribersAreDropped) {
  EXPECT_TRUE(bus_.publish(Pong{}).ok());
  EXPECT_TRUE(bus_.waitIdle(IDLE));
}

TEST_F(EventBusTest, RefusesEventsBeyondTheQueueLimit) {
  Gate entered, release;
  ASSERT_TRUE(bus_.subscribe<Ping>(&a_, [&](const Ping& p) {
    // Only event 0 blocks; later events pass straight through once the gate opens.
    if (p.n == 0) {
      entered.open();
      release.wait();
    }
  }));
  ASSERT_TRUE(bus_.publish(Ping{0}).ok());
  ASSERT_TRUE(entered.wait());  // the worker holds event 0: the queue is empty

  // The event being delivered does not count against the limit, so exactly MAX_QUEUED more fit and
  // the next one is refused.
  for (std::size_t i = 1; i <= EventBus::MAX_QUEUED; ++i) {
    ASSERT_TRUE(bus_.publish(Ping{static_cast<int>(i)}).ok()) << i;
  }
  const auto refused = bus_.publish(Ping{99});
  EXPECT_EQ(refused.result_, tq3_program_api::ERROR);
  EXPECT_EQ(refused.code_, -1);
  EXPECT_EQ(refused.message_, "queue is full");

  release.open();
  EXPECT_TRUE(bus_.waitIdle(IDLE));
  // Room is available again after draining. This event needs no wait, as the callback touches the
  // gates only for number 0.
  EXPECT_TRUE(bus_.publish(Ping{100}).ok());
}

TEST_F(EventBusTest, UnsubscribeFromOwnCallbackDoesNotDeadlock) {
  std::atomic<int> a_calls{0}, b_calls{0};
  // a cancels itself and b while delivering the same event; b must not get it.
  ASSERT_TRUE(bus_.subscribe<Ping>(&a_, [&](const Ping&) {
    ++a_calls;
    bus_.unsubscribeAll(&a_);
    bus_.unsubscribeAll(&b_);
  }));
  // b subscribes after a, and the expected zero calls depend on a's callback running first for the
  // shared event.
  ASSERT_TRUE(bus_.subscribe<Ping>(&b_, [&](const Ping&) { ++b_calls; }));
  ASSERT_TRUE(bus_.publish(Ping{}).ok());
  ASSERT_TRUE(bus_.waitIdle(IDLE));
  EXPECT_TRUE(bus_.publish(Ping{}).ok());
  ASSERT_TRUE(bus_.waitIdle(IDLE));
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(b_calls, 0);
}

TEST_F(EventBusTest, UnsubscribeWaitsForTheDeliveryInProgress) {
  Gate entered, release;
  std::atomic<int> calls{0};
  std::atomic<bool> delivery_done{false};
  ASSERT_TRUE(bus_.subscribe<Ping>(&a_, [&](const Ping&) {
    ++calls;
    entered.open();
    release.wait();
    delivery_done = true;
  }));
  // Serves as a probe: when this subscription disappears, the other thread has begun removing
  // those of a_.
  ASSERT_TRUE(bus_.subscribe<Pong>(&a_, [](const Pong&) {}));
  ASSERT_TRUE(bus_.publish(Ping{}).ok());
  ASSERT_TRUE(entered.wait());

  std::atomic<bool> returned{false};
  bool done_when_returned = false;
  std::thread unsubscriber([&] {
    bus_.unsubscribeAll(&a_);
    // Samples the flag right after unsubscribeAll returns. This plain bool is read only after
    // join, whereas returned is atomic because it is read while the thread runs.
    done_when_returned = delivery_done;
    returned = true;
  });
  // Once the Pong subscription is gone the unsubscriber is inside unsubscribeAll (subscribing
  // again succeeds); from there it must wait for the held callback.
  ASSERT_TRUE(
      platform_test::eventually([&] { return bus_.subscribe<Pong>(&a_, [](const Pong&) {}); }));
  // The callback is still held by the release gate, so unsubscribeAll must not have returned yet.
  EXPECT_FALSE(returned);
  release.open();
  unsubscriber.join();
  EXPECT_TRUE(done_when_returned);

  ASSERT_TRUE(bus_.publish(Ping{}).ok());
  ASSERT_TRUE(bus_.waitIdle(IDLE));
  EXPECT_EQ(calls, 1);
}

TEST_F(EventBusTest, ThrowingCallbackDoesNotStopDelivery) {
  std::vector<int> seen;
  ASSERT_TRUE(bus_.subscribe<Ping>(&a_, [&](const Ping& p) {
    if (p.n == 1) {
      throw std::runtime_error("subscriber failure");
    }
    seen.push_back(p.n);
  }));
  std::atomic<int> other{0};
  ASSERT_TRUE(bus_.subscribe<Ping>(&b_, [&](const Ping&) { ++other; }));
  // Event 1 makes a's callback throw. a still receives 2 and 3, and b counts all three, so the
  // exception costs neither later events nor the other subscriber.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(bus_.publish(Ping{i}).ok());
  }
  ASSERT_TRUE(bus_.waitIdle(IDLE));
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_EQ(other, 3);
}

TEST(EventBusLifetimeTest, DestroyingABusWithWaitingEventsReturns) {
  // The gates and the counter live outside the bus's scope, because the callback may use them
  // until the worker has been joined.
  Gate entered, release;
  std::atomic<int> calls{0};
  int who = 0;
  {
    EventBus bus;
    ASSERT_TRUE(bus.subscribe<Ping>(&who, [&](const Ping&) {
      ++calls;
      entered.open();
      release.wait();
    }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(bus.publish(Ping{i}).ok());
    }
    ASSERT_TRUE(entered.wait());
    // Without this the destructor would join a worker that is still held in the callback.
    release.open();
  }  // joins the worker; whatever still waits is dropped
  // The first event was certainly delivered; whether the other two were depends on how far the
  // worker got before destruction.
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 3);
}

}  // namespace
