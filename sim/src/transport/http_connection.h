// One client connection, from its first byte to its close, and the admission of new
// connections at the cap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/intrusive/list.hpp>
#include <boost/optional.hpp>

#include "transport/http_common.h"
#include "transport/server_limits.h"

namespace tolvan_sim {

class Connection;

// Kept-alive connections waiting for their next request, longest waiting first, so that a
// new client at the connection cap takes the slot of the one that has waited longest.
// Thread-safe. Each connection holds its own place in the list, so a connection going idle
// after every request allocates nothing.
class IdleConnections {
 public:
  /// A connection's place in the list; touched only by the list, under its lock.
  class Place {
   public:
    explicit Place(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}

   private:
    friend class IdleConnections;
    std::weak_ptr<Connection> connection_;
    boost::intrusive::list_member_hook<> hook_;  // linked while listed
    std::uint64_t ticket_ = 0;
  };

  /// Lists a connection that starts waiting; the number to withdraw it with.
  std::uint64_t add(Place& place) {
    std::lock_guard<std::mutex> lock(mutex_);
    place.ticket_ = ++last_ticket_;
    waiting_.push_back(place);
    return place.ticket_;
  }
  /// Withdraws a listing; nothing if it was taken already.
  void remove(Place& place, std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (place.hook_.is_linked() && place.ticket_ == ticket) {
      waiting_.erase(waiting_.iterator_to(place));
    }
  }
  /// The longest-waiting connection still alive with its ticket, withdrawn; null if none.
  std::pair<std::shared_ptr<Connection>, std::uint64_t> takeOldest() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!waiting_.empty()) {
      Place& place = waiting_.front();
      waiting_.pop_front();
      // A connection being destroyed waits for the lock to withdraw: its place is still
      // there, but it has no owner left.
      auto connection = place.connection_.lock();
      if (connection) return {std::move(connection), place.ticket_};
    }
    return {nullptr, 0};
  }

 private:
  using Waiting = boost::intrusive::list<
      Place,
      boost::intrusive::member_hook<Place, boost::intrusive::list_member_hook<>, &Place::hook_>>;

  std::mutex mutex_;
  std::uint64_t last_ticket_ = 0;
  // Tickets grow along the list, from the oldest to the newest.
  Waiting waiting_;
};

/// What the connections of one server share; the server derives from it.
class ConnectionHost {
 public:
  explicit ConnectionHost(const ServerLimits& limits) : limits_(limits) {}
  virtual ~ConnectionHost() = default;
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;

  /// Answers a complete request on a serving thread: a file in *file (the answer returned
  /// is then not sent), or the answer returned. Must not throw.
  virtual Response answer(const Request& request, boost::optional<FileResponse>* file) = 0;

  const ServerLimits& limits() const { return limits_; }
  IdleConnections& idle() { return idle_; }
  /// Connections open now, the one being answered 503 included.
  std::atomic<std::size_t>& open() { return open_; }

 private:
  const ServerLimits limits_;
  IdleConnections idle_;
  std::atomic<std::size_t> open_{0};
};

/// Serves a newly accepted client on its executor until it goes away or a limit ends it.
/// At the connection cap the kept-alive connection that has waited longest for its next
/// request is closed to make room; when every connection is busy, the client is answered
/// 503 and closed. `socket`'s executor must run one handler at a time (a strand, or an
/// io_context that one thread runs). Call on any thread; `host` must
/// outlive the connection (destroying the io_context ends every connection).
void admitConnection(tcp::socket socket, ConnectionHost& host);

}  // namespace tolvan_sim
