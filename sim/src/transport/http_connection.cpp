#include "transport/http_connection.h"

#include <algorithm>
#include <climits>
#include <string>
#include <type_traits>

namespace tolvan_sim {

// One client connection. Every step runs on the connection's executor and is bounded by the
// one timer: idle between requests, reading a request, writing an answer, draining after
// an error answer. Its read buffer never holds more than the header limit: a body passes
// through it piecewise, and an over-long chunk line or trailer is refused when it fills.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ConnectionHost& server)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        buffer_(server.limits().max_header) {
    ++server_.open();
  }
  ~Connection() {
    if (idle_ticket_ != 0) server_.idle().remove(*idle_place_, idle_ticket_);
    --server_.open();
  }

  /// Begins on the connection's executor, which every later step runs on too.
  void start(bool over_capacity) {
    net::dispatch(socket_.get_executor(),
                  [self = shared_from_this(), over_capacity] { self->begin(over_capacity); });
  }

  /// Closes the connection if it still waits in the idle period `ticket` names, to give its
  /// slot to a new client. A connection that has begun a request keeps its slot.
  void evict(std::uint64_t ticket) {
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), ticket] {
      if (self->phase_ == Phase::IDLE && self->idle_ticket_ == ticket) self->close();
    });
  }

 private:
  void begin(bool over_capacity) {
    if (over_capacity) {
      send(textResponse(http::status::service_unavailable, 11,
                        "too many connections; try again shortly"),
           false);
      return;
    }
    awaitRequest();
  }

  enum class Phase { IDLE, READING, WRITING, DRAINING };
  using Clock = net::steady_timer::clock_type;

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
    if (phase_ == Phase::READING) {
      timed_out_ = true;
      beast::error_code ignored;
      socket_.cancel(ignored);  // the read ends with operation_aborted and answers 408
      return;
    }
    close();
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
    if (!idle_place_) idle_place_.emplace(weak_from_this());
    idle_ticket_ = server_.idle().add(*idle_place_);
    awaitBytes();
  }

  void awaitBytes() {
    socket_.async_read_some(buffer_.prepare(std::min(IDLE_READ, buffer_.max_size())),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->leaveIdle();
                              // The end of the stream, an eviction or the idle time-out.
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readRequest();
                            });
  }

  void leaveIdle() {
    if (idle_ticket_ == 0) return;
    server_.idle().remove(*idle_place_, idle_ticket_);
    idle_ticket_ = 0;
  }

  void readRequest() {
    if (!socket_.is_open()) return;
    arm(Phase::READING, limits().request_timeout);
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
    readBody();
  }

  // Why the header announces a body this server will not read, or empty: HTTP asks for
  // 400 on a repeated Content-Length and 501 on a transfer coding it does not implement.
  boost::optional<Response> refuseFraming() const {
    const auto& request = parser_->get();
    const unsigned version = request.version();
    if (request.count(http::field::content_length) > 1) {
      return textResponse(http::status::bad_request, version, "more than one Content-Length");
    }
    const auto codings = request.equal_range(http::field::transfer_encoding);
    if (codings.first == codings.second) return boost::none;
    std::string coding = lower(std::string(codings.first->value()));
    coding.erase(0, coding.find_first_not_of(" \t"));
    coding.erase(coding.find_last_not_of(" \t") + 1);
    if (std::next(codings.first) != codings.second || coding != "chunked") {
      return textResponse(http::status::not_implemented, version,
                          "transfer coding not implemented (only chunked is)");
    }
    return boost::none;
  }

  void readBody() {
    if (auto refusal = refuseFraming()) return send(std::move(*refusal), false);
    const auto& request = parser_->get();
    const auto expect = request[http::field::expect];
    const auto body = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    };
    // A client that waits for leave to send its body (curl does, for larger bodies) gets it
    // at once; one that is refused for its header already got its answer.
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
      static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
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
    http::async_read(socket_, buffer_, *parser_, body);
  }

  void onRead(beast::error_code ec) {
    const bool header_done = parser_->is_header_done();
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
    leaveIdle();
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
  bool timed_out_ = false;
  // The idle period the connection waits in, 0 while it is not listed as idle.
  std::uint64_t idle_ticket_ = 0;
  // Its place in the list of idle connections, made when it first waits.
  boost::optional<IdleConnections::Place> idle_place_;
};

void admitConnection(tcp::socket socket, ConnectionHost& host) {
  bool over = host.open().load() >= host.limits().max_connections;
  if (over) {
    // Clients that poll now and then must not hold every slot: the one that has waited
    // longest for its next request makes room.
    auto oldest = host.idle().takeOldest();
    if (oldest.first) {
      oldest.first->evict(oldest.second);
      over = false;
    }
  }
  std::make_shared<Connection>(std::move(socket), host)->start(over);
}

}  // namespace tolvan_sim
