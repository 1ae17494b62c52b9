// The server's admission from many threads at once: connections accepted on one thread are
// counted while others go on serving threads, so the cap holds only if the check and the
// count are one step.
#include <atomic>
#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/http_connection.h"

namespace tolvan_sim {
namespace {

constexpr std::size_t CAP = 24;
constexpr int THREADS = 12;
constexpr int ROUNDS = 400;

Admission::Peer peerNumber(int n) {
  Admission::Peer peer{};
  peer[14] = static_cast<unsigned char>(n >> 8);
  peer[15] = static_cast<unsigned char>(n);
  return peer;
}

ServerLimits cappedAt(std::size_t total, std::size_t per_peer) {
  ServerLimits limits;
  limits.max_connections = total;
  limits.max_connections_per_peer = per_peer;
  return limits;
}

// Starts every thread at once, so the admissions overlap as much as they can.
template <typename Work>
void together(int threads, Work work) {
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      work(t);
    });
  }
  for (auto& thread : running) thread.join();
}

TEST(Admission, ConcurrentNewcomersNeverPassTheCap) {
  // Each row: the caps, and how the newcomers' addresses are spread (one address for all,
  // or one each); the cap that binds is the lower of what applies.
  const struct {
    std::size_t total;
    std::size_t per_peer;
    bool one_address;
    std::size_t expected;
  } cases[] = {
      {CAP, CAP, false, CAP},
      {CAP, CAP / 3, true, CAP / 3},
      {CAP, CAP / 3, false, CAP},
  };
  for (const auto& c : cases) {
    Admission admission(cappedAt(c.total, c.per_peer));
    // No place is listed, so none can make room: every admission past the cap is refused.
    std::vector<std::deque<Admission::Place>> places(THREADS);
    std::atomic<std::size_t> admitted{0};
    together(THREADS, [&](int t) {
      for (int k = 0; k < ROUNDS; ++k) {
        places[t].emplace_back(std::weak_ptr<Connection>(),
                               peerNumber(c.one_address ? 1 : t * ROUNDS + k));
        Admission::Victim victim;
        if (admission.admit(places[t].back(), Admission::Clock::now(), &victim)) ++admitted;
        EXPECT_FALSE(victim.connection);
      }
    });
    EXPECT_EQ(admitted.load(), c.expected)
        << "total cap " << c.total << ", per address " << c.per_peer;
    EXPECT_EQ(admission.open(), c.expected);
    for (auto& mine : places) {
      for (auto& place : mine) admission.release(place);
    }
    EXPECT_EQ(admission.open(), 0u);
  }
}

TEST(Admission, ConnectionsGoingWhileOthersComeKeepTheCountExact) {
  Admission admission(cappedAt(CAP, CAP));
  std::atomic<std::size_t> holding{0};
  std::atomic<std::size_t> most{0};
  together(THREADS, [&](int t) {
    std::deque<Admission::Place> mine;
    for (int k = 0; k < ROUNDS; ++k) {
      mine.emplace_back(std::weak_ptr<Connection>(), peerNumber(t));
      Admission::Victim victim;
      if (admission.admit(mine.back(), Admission::Clock::now(), &victim)) {
        const std::size_t now = ++holding;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holding;
        admission.release(mine.back());
      }
    }
  });
  EXPECT_LE(most.load(), CAP);
  EXPECT_EQ(admission.open(), 0u);
}

}  // namespace
}  // namespace tolvan_sim
