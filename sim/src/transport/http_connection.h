// One client connection, from its first byte to its close, and the admission of new
// connections at the cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/intrusive/list.hpp>
#include <boost/optional.hpp>

#include "tolvan_wire/http_common.h"
#include "transport/server_limits.h"

namespace tolvan_sim {

class Connection;

// Who holds the server's slots, counted per peer address, and which connection gives its
// slot up to a newcomer at a cap. Two kinds of connection may: one that finished a request
// and waits for its next, or for its client to close (the longest waiting first), and one whose
// request is on its way (the one that began first): stalled after part of it was read, or nothing
// read for longer than ServerLimits::slow_request. A connection that is being answered, or whose
// request has just arrived, keeps its slot: the newcomer is answered 503 instead. Thread-safe. Each
// connection holds its own place, so listing it allocates nothing.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  /// A peer address, IPv4 as IPv4-mapped IPv6.
  using Peer = net::ip::address_v6::bytes_type;

  /// What a listing is for: waiting for a next request, or a request on its way.
  enum class Listing { IDLE, STARTED };

  /// A connection's place; touched only by the admission, under its lock.
  class Place {
   public:
    Place(std::weak_ptr<Connection> connection, const Peer& peer)
        : connection_(std::move(connection)), peer_(peer) {}

   private:
    friend class Admission;
    std::weak_ptr<Connection> connection_;
    Peer peer_;
    boost::intrusive::list_member_hook<> hook_;  // linked while listed
    std::uint64_t ticket_ = 0;
    Clock::time_point since_;
    Listing listing_ = Listing::IDLE;
    bool partial_ = false;
    bool counted_ = false;
  };

  /// The connection to close for a newcomer, with the listing it was chosen in.
  struct Victim {
    std::shared_ptr<Connection> connection;
    std::uint64_t ticket = 0;
    Listing listing = Listing::IDLE;
  };

  explicit Admission(const ServerLimits& limits);

  /// Counts a new connection at `place`, making room if a cap is reached: true, with the
  /// connection to close (maybe none) in *victim; false when it must be refused (it is
  /// not counted then).
  bool admit(Place& place, Clock::time_point now, Victim* victim);
  /// Uncounts and unlists a connection that goes.
  void release(Place& place);
  /// Lists a counted connection as idle or as started at `since` (`partial`: part of its
  /// request is read, the rest awaited); the ticket to withdraw the listing with.
  std::uint64_t list(Place& place, Listing listing, Clock::time_point since, bool partial = false);
  /// Withdraws a listing; nothing if it was taken already.
  void unlist(Place& place, std::uint64_t ticket);
  /// Any idle connection, withdrawn, to close when descriptors run out; none if there is none.
  Victim takeIdle();
  /// Lowers the cap on connections (descriptors allow fewer than the limits say).
  void capAt(std::size_t connections);
  /// Connections counted now.
  std::size_t open() const;

 private:
  using List = boost::intrusive::list<
      Place,
      boost::intrusive::member_hook<Place, boost::intrusive::list_member_hook<>, &Place::hook_>>;

  // Unlists a place if it is listed; caller holds mutex_.
  void drop(Place& place);
  Victim take(List& list, Listing listing, const Peer* peer, Clock::time_point started_before);

  const std::chrono::milliseconds slow_;
  std::size_t max_total_;
  const std::size_t max_per_peer_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<Peer, std::size_t> per_peer_;
  std::uint64_t last_ticket_ = 0;
  // Oldest listing first in each.
  List idle_;
  List started_;
};

/// What the connections of one server share; the server derives from it.
class ConnectionHost {
 public:
  explicit ConnectionHost(const ServerLimits& limits) : limits_(limits), admission_(limits) {}
  virtual ~ConnectionHost() = default;
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;

  /// Answers a complete request on a serving thread: a file in *file (the answer returned
  /// is then not sent), or the answer returned. Must not throw.
  virtual Response answer(const Request& request, boost::optional<FileResponse>* file) = 0;
  /// Checks a request's header before its body is read (or a 100 Continue sent): the
  /// answer that refuses it, or none. Must not throw.
  virtual boost::optional<Response> refuseHeader(const Request& header) = 0;

  const ServerLimits& limits() const { return limits_; }
  Admission& admission() { return admission_; }

 private:
  const ServerLimits limits_;
  Admission admission_;
};

/// Serves a newly accepted client from `peer_address` on its executor until it goes away or
/// a limit ends it.
/// At a cap (all connections, or those of the client's address) the connection that
/// Admission picks is closed to make room (a slow one is answered 408 first); when none
/// may be, the client is answered 503 and closed. `socket`'s executor must run one handler at a
/// time (a strand, or an io_context that one thread runs). Call on any thread; `host` must outlive
/// the connection (destroying the io_context ends every connection).
void admitConnection(tcp::socket socket, const net::ip::address& peer_address,
                     ConnectionHost& host);

/// Closes a connection Admission gave up for a new client, on the connection's own
/// executor, if it is still in the listing it was chosen in. Any thread.
void evictConnection(const Admission::Victim& victim);

}  // namespace tolvan_sim
