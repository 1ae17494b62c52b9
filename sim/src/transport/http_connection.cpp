#include "transport/http_connection.h"

#include <algorithm>
#include <climits>
#include <string>
#include <type_traits>

namespace tolvan_sim {

Admission::Admission(const ServerLimits& limits)
    : slow_(limits.slow_request),
      max_total_(limits.max_connections),
      max_per_peer_(std::min(limits.max_connections_per_peer, limits.max_connections)) {}

Admission::Victim Admission::take(List& list, Listing listing, const Peer* peer,
                                  Clock::time_point started_before) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    Place& place = *it;
    if (peer != nullptr && place.peer_ != *peer) continue;
    if (listing == Listing::STARTED && !place.partial_ && place.since_ > started_before) continue;
    // A connection being destroyed waits for the lock to release its place: it has no
    // owner left, and goes by itself.
    auto connection = place.connection_.lock();
    if (!connection) continue;
    list.erase(it);
    return {std::move(connection), place.ticket_, listing};
  }
  return {};
}

bool Admission::admit(Place& place, Clock::time_point now, Victim* victim) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t& mine = per_peer_[place.peer_];
  const bool peer_full = mine >= max_per_peer_;
  if (peer_full || total_ >= max_total_) {
    // At the address's cap the room comes from the same address.
    const Peer* from = peer_full ? &place.peer_ : nullptr;
    Victim chosen = take(idle_, Listing::IDLE, from, now);
    if (!chosen.connection) chosen = take(started_, Listing::STARTED, from, now - slow_);
    if (!chosen.connection) {
      if (mine == 0) per_peer_.erase(place.peer_);
      return false;
    }
    *victim = std::move(chosen);
  }
  ++mine;
  ++total_;
  place.counted_ = true;
  return true;
}

void Admission::release(Place& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop(place);
  if (!place.counted_) return;
  place.counted_ = false;
  --total_;
  const auto found = per_peer_.find(place.peer_);
  if (found != per_peer_.end() && --found->second == 0) per_peer_.erase(found);
}

std::uint64_t Admission::list(Place& place, Listing listing, Clock::time_point since,
                              bool partial) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop(place);
  place.ticket_ = ++last_ticket_;
  place.since_ = since;
  place.listing_ = listing;
  place.partial_ = partial;
  (listing == Listing::IDLE ? idle_ : started_).push_back(place);
  return place.ticket_;
}

void Admission::unlist(Place& place, std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (place.ticket_ == ticket) drop(place);
}

void Admission::drop(Place& place) {
  if (!place.hook_.is_linked()) return;
  List& list = place.listing_ == Listing::IDLE ? idle_ : started_;
  list.erase(list.iterator_to(place));
}

Admission::Victim Admission::takeIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return take(idle_, Listing::IDLE, nullptr, Clock::time_point{});
}

void Admission::capAt(std::size_t connections) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_total_ = std::min(max_total_, connections);
}

std::size_t Admission::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

// One client connection. Every step runs on the connection's executor and is bounded by the
// one timer: the first request's head, idle between requests, reading a request, writing an
// answer, draining after an error answer. Its read buffer never holds more than the header
// limit: a body passes through it piecewise, and an over-long chunk line or trailer is
// refused when it fills.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ConnectionHost& server, const Admission::Peer& peer)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        buffer_(server.limits().max_header),
        peer_(peer) {}
  ~Connection() {
    if (place_) server_.admission().release(*place_);
  }

  /// Counts the connection (making room at a cap) and begins on its executor, which every
  /// later step runs on too.
  void start() {
    place_.emplace(weak_from_this(), peer_);
    Admission::Victim victim;
    const auto now = Clock::now();
    const bool admitted = server_.admission().admit(*place_, now, &victim);
    // Listed as started from its accept: until its first request is in, it may be the
    // slowest to send one.
    accepted_ = now;
    if (admitted) listed_ = server_.admission().list(*place_, Admission::Listing::STARTED, now);
    if (victim.connection) victim.connection->evict(victim.ticket);
    net::dispatch(socket_.get_executor(),
                  [self = shared_from_this(), admitted] { self->begin(admitted); });
  }

  /// Gives up the slot to a new client if the connection is still in the listing `ticket`
  /// names: an idle one with no bytes pending is closed, a slow request answered 408.
  void evict(std::uint64_t ticket) {
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), ticket] {
      if (self->listed_ != ticket || !self->socket_.is_open()) return;
      self->listed_ = 0;
      self->partial_listed_ = false;
      beast::error_code ec;
      // Its bytes are in already, it is not stalled: it is served, and the cap is passed
      // for a moment.
      if (self->socket_.available(ec) > 0 && !ec) return;
      if (self->phase_ == Phase::IDLE || self->phase_ == Phase::DRAINING) return self->close();
      if (self->phase_ == Phase::READING) self->timeOut();
    });
  }

 private:
  void begin(bool admitted) {
    admitted_ = admitted;
    if (!admitted) {
      send(textResponse(http::status::service_unavailable, 11,
                        "too many connections; try again shortly"),
           false);
      return;
    }
    // The first request's head has its own short deadline from the accept on.
    arm(Phase::READING, limits().head_timeout);
    awaitBytes();
  }

  enum class Phase { IDLE, READING, WRITING, DRAINING };
  using Clock = Admission::Clock;

  const ServerLimits& limits() const { return server_.limits(); }

  // Sets the phase and its deadline. The one timer wait stays as it is unless the new
  // deadline comes sooner: a request answered within its time-outs costs no timer call.
  void arm(Phase phase, std::chrono::milliseconds timeout) {
    phase_ = phase;
    deadline_ = Clock::now() + timeout;
    if (!timer_waiting_ || timer_.expiry() > deadline_) waitUntil(deadline_);
  }

  void waitUntil(Clock::time_point when) {
    // Replacing a pending wait ends it with operation_aborted, which its handler ignores.
    timer_.expires_at(when);
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->timer_waiting_ = false;
      self->onTimer();
    });
  }

  void onTimer() {
    // The deadline moved on since the wait began: wait for the new one.
    if (deadline_ > Clock::now()) return waitUntil(deadline_);
    if (phase_ == Phase::READING) return timeOut();
    close();
  }

  // The request did not arrive in time (or lost its slot for being slow): the read under
  // way ends with operation_aborted and answers 408.
  void timeOut() {
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  void awaitRequest() {
    parser_.reset();
    arm(Phase::IDLE, limits().idle_timeout);
    if (buffer_.size() > 0) {
      readRequest();
      return;
    }
    // An idle connection keeps a small buffer and reads into it at once: a client that
    // sends its next request straight away costs no readiness wait of its own. A buffer a
    // large request grew goes, so that many idle connections stay cheap.
    if (buffer_.capacity() > IDLE_READ) buffer_.shrink_to_fit();
    // Until the next request's first bytes arrive, its slot may go to a new client.
    listed_ = server_.admission().list(*place_, Admission::Listing::IDLE, Clock::now());
    awaitBytes();
  }

  void awaitBytes() {
    socket_.async_read_some(buffer_.prepare(std::min(IDLE_READ, buffer_.max_size())),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->phase_ == Phase::IDLE) self->unlist();
                              // The first request's head not begun in time.
                              if (ec && self->timed_out_) return self->onRead(ec);
                              // The end of the stream, an eviction or the idle time-out.
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readRequest();
                            });
  }

  void unlist() {
    partial_listed_ = false;
    if (listed_ == 0) return;
    server_.admission().unlist(*place_, listed_);
    listed_ = 0;
  }

  // A request that needs more reads than its first is listed as on its way (a new
  // connection's first one is already, from its accept), so that at a cap the one that
  // began first can be told.
  void listStarted() {
    if (partial_listed_) return;
    partial_listed_ = true;
    const auto since = listed_ == 0 ? request_start_ : accepted_;
    listed_ = server_.admission().list(*place_, Admission::Listing::STARTED, since, true);
  }

  void readRequest() {
    if (!socket_.is_open()) return;
    // The first request's head keeps the deadline it had from the accept.
    if (phase_ != Phase::READING) arm(Phase::READING, limits().head_timeout);
    request_start_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits().max_header, UINT32_MAX)));
    parser_->body_limit(limits().max_body);
    // Most often the whole request came with its first bytes: parsed here, it costs no
    // trip through the executor; whatever is missing is read.
    std::size_t parsed = 0;
    const beast::error_code ec =
        parseBuffered([this] { return parser_->is_header_done(); }, &parsed);
    if (ec || parser_->is_header_done()) return onHeader(ec, parsed);
    listStarted();
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), parsed](beast::error_code read_ec, std::size_t header_size) {
          self->onHeader(read_ec, parsed + header_size);
        });
  }

  // Hands the parser what the buffer holds until `done` or the buffer runs dry, adding the
  // bytes it took to *parsed; the parser's need for more is no error here.
  template <class Done>
  beast::error_code parseBuffered(Done done, std::size_t* parsed) {
    beast::error_code ec;
    while (!done() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      *parsed += used;
      if (ec == http::error::need_more) return {};
      if (ec || used == 0) break;
    }
    return ec;
  }

  void onHeader(beast::error_code ec, std::size_t header_size) {
    // The parser applies its limit to the request line and to the fields separately.
    if (!ec && header_size > limits().max_header) ec = http::error::header_limit;
    if (ec || timed_out_) return onRead(ec);
    // The head is in: the rest of the request has the longer deadline, from its first byte.
    // A later deadline costs no timer call (the wait notices it when it ends).
    deadline_ = std::max(deadline_, request_start_ + limits().request_timeout);
    readBody();
  }

  // The fields that say how the body comes, found in one walk over the fields (the first
  // of each, as a lookup by name finds it).
  struct Framing {
    std::size_t lengths = 0;
    std::size_t codings = 0;
    beast::string_view coding;
    beast::string_view expect;
  };

  static Framing framingOf(const Request& request) {
    Framing framing;
    bool expect_seen = false;
    for (const auto& field : request) {
      switch (field.name()) {
        case http::field::content_length:
          ++framing.lengths;
          break;
        case http::field::transfer_encoding:
          if (framing.codings++ == 0) framing.coding = field.value();
          break;
        case http::field::expect:
          if (!expect_seen) framing.expect = field.value();
          expect_seen = true;
          break;
        default:
          break;
      }
    }
    return framing;
  }

  // Why the header announces a body this server will not read, or empty: HTTP asks for
  // 400 on a repeated Content-Length and 501 on a transfer coding it does not implement.
  static boost::optional<Response> refuseFraming(const Framing& framing, unsigned version) {
    if (framing.lengths > 1) {
      return textResponse(http::status::bad_request, version, "more than one Content-Length");
    }
    if (framing.codings == 0) return boost::none;
    beast::string_view coding = framing.coding;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!coding.empty() && isBlank(coding.front())) coding.remove_prefix(1);
    while (!coding.empty() && isBlank(coding.back())) coding.remove_suffix(1);
    if (framing.codings > 1 || !beast::iequals(coding, "chunked")) {
      return textResponse(http::status::not_implemented, version,
                          "transfer coding not implemented (only chunked is)");
    }
    return boost::none;
  }

  void readBody() {
    const auto& request = parser_->get();
    const Framing framing = framingOf(request);
    if (auto refusal = refuseFraming(framing, request.version())) {
      return refuse(std::move(*refusal));
    }
    if (auto refusal = server_.refuseHeader(request)) return refuse(std::move(*refusal));
    const auto body = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    };
    // A client that waits for leave to send its body (curl does, for larger bodies) gets it
    // once the header is accepted; HTTP/1.0 has no 100 Continue, its Expect is ignored.
    if (!parser_->is_done() && request.version() >= 11 &&
        beast::iequals(framing.expect, "100-continue")) {
      static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
      listStarted();
      net::async_write(socket_, net::buffer(CONTINUE, sizeof CONTINUE - 1),
                       [self = shared_from_this(), body](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         http::async_read(self->socket_, self->buffer_, *self->parser_, body);
                       });
      return;
    }
    std::size_t parsed = 0;
    const beast::error_code ec = parseBuffered([this] { return parser_->is_done(); }, &parsed);
    if (ec || parser_->is_done()) return onRead(ec);
    listStarted();
    http::async_read(socket_, buffer_, *parser_, body);
  }

  // An answer to a request refused for its header: the body, if any, is not read.
  void refuse(Response&& response) {
    unlist();
    send(std::move(response), false);
  }

  void onRead(beast::error_code ec) {
    // The request is in (or failed): the connection is being answered and keeps its slot.
    unlist();
    const bool header_done = parser_ && parser_->is_header_done();
    const unsigned version = header_done ? parser_->get().version() : 11;
    if (timed_out_) {
      return send(textResponse(http::status::request_timeout, version,
                               "the request did not arrive in time"),
                  false);
    }
    if (ec == http::error::body_limit) {
      return send(
          textResponse(http::status::payload_too_large, version,
                       "request body larger than " + std::to_string(limits().max_body) + " bytes"),
          false);
    }
    if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && !header_done)) {
      return send(textResponse(http::status::request_header_fields_too_large, version,
                               "request header larger than " + std::to_string(limits().max_header) +
                                   " bytes"),
                  false);
    }
    if (ec == http::error::buffer_overflow) {
      return send(textResponse(http::status::bad_request, version,
                               "a chunk line or trailer longer than " +
                                   std::to_string(limits().max_header) + " bytes"),
                  false);
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return send(textResponse(http::status::bad_request, version,
                               "malformed HTTP request: " + ec.message()),
                  false);
    }
    if (ec) return close();  // the client went away

    const auto& request = parser_->get();
    boost::optional<FileResponse> file;
    Response response = server_.answer(request, &file);
    const bool keep_alive = request.keep_alive();
    if (file) {
      file->keep_alive(keep_alive);
      return send(std::move(*file), keep_alive);
    }
    response.keep_alive(keep_alive);
    send(std::move(response), keep_alive);
  }

  template <class Message>
  void send(Message&& message, bool keep_alive) {
    arm(Phase::WRITING, limits().write_timeout);
    auto held = std::make_shared<std::decay_t<Message>>(std::forward<Message>(message));
    if (!keep_alive) held->keep_alive(false);
    http::async_write(
        socket_, *held,
        [self = shared_from_this(), held, keep_alive](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          if (keep_alive) return self->awaitRequest();
          self->drain();
        });
  }

  // Reads and drops what the client still sends, so closing with unread data does not
  // reset the connection before the client has read the answer.
  void drain() {
    if (phase_ != Phase::DRAINING) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      arm(Phase::DRAINING, limits().linger_timeout);
      parser_.reset();
      // Answered, it only waits for the client to close: its slot may go to a new client.
      if (admitted_) {
        listed_ = server_.admission().list(*place_, Admission::Listing::IDLE, Clock::now());
      }
    }
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(std::min<std::size_t>(DRAIN_READ, buffer_.max_size())),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    unlist();
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  static constexpr std::size_t DRAIN_READ = 4096;
  // What an idle connection reads into: a whole small request, such as a poll, at once.
  static constexpr std::size_t IDLE_READ = 512;

  tcp::socket socket_;
  net::steady_timer timer_;
  Clock::time_point deadline_;
  bool timer_waiting_ = false;
  ConnectionHost& server_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::IDLE;
  bool admitted_ = false;
  bool timed_out_ = false;
  // When the request being read began.
  Clock::time_point request_start_;
  const Admission::Peer peer_;
  Clock::time_point accepted_;
  // The listing the connection is in (idle or started), 0 while it is in none.
  std::uint64_t listed_ = 0;
  // Whether it is listed as waiting for the rest of a request.
  bool partial_listed_ = false;
  // Its place in the admission, made when it starts.
  boost::optional<Admission::Place> place_;
};

namespace {

Admission::Peer peerOf(const net::ip::address& address) {
  if (address.is_v4()) {
    return net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()).to_bytes();
  }
  return address.to_v6().to_bytes();
}

}  // namespace

void evictConnection(const Admission::Victim& victim) {
  if (victim.connection) victim.connection->evict(victim.ticket);
}

void admitConnection(tcp::socket socket, const net::ip::address& peer_address,
                     ConnectionHost& host) {
  const Admission::Peer peer = peerOf(peer_address);
  std::make_shared<Connection>(std::move(socket), host, peer)->start();
}

}  // namespace tolvan_sim
