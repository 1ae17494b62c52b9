// The bounds the HTTP server keeps whatever its clients do.
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvan_sim {

struct ServerLimits {
  /// Largest request body; a larger one gets HTTP 413.
  std::size_t max_body = std::size_t{512} * 1024;
  /// Largest request line plus header fields; larger gets HTTP 431.
  std::size_t max_header = std::size_t{16} * 1024;
  /// Deepest element nesting of an XML-RPC body; deeper is refused with a fault.
  std::size_t max_depth = 64;
  /// Connections open at once. A new client beyond them takes the slot of a connection
  /// that finished a request and waits with no bytes pending (for its next request, or
  /// for its client to close), else of a request that stalled or is slower than
  /// slow_request (answered 408); when there is neither, it gets HTTP 503 and is closed.
  std::size_t max_connections = 256;
  /// Connections one peer address may hold at once, the same way; well below
  /// max_connections, so that one slow client cannot take every slot.
  std::size_t max_connections_per_peer = 64;
  /// A request still arriving after this long may lose its slot to a new client at a cap.
  std::chrono::milliseconds slow_request{1000};
  /// How long a kept-alive connection may sit without starting its next request.
  std::chrono::milliseconds idle_timeout{5000};
  /// How long a new connection may take to send its first request head, and a request its
  /// head once its first byte is in; then HTTP 408.
  std::chrono::milliseconds head_timeout{3000};
  /// How long a request may take to arrive once its first byte is in; then HTTP 408.
  std::chrono::milliseconds request_timeout{10000};
  /// How long a client may take to read an answer.
  std::chrono::milliseconds write_timeout{10000};
  /// After an error answer, how long the rest of a request is read and dropped, so the
  /// client sees the answer rather than a reset.
  std::chrono::milliseconds linger_timeout{2000};
  /// Threads that serve connections (and run the methods).
  unsigned threads = 4;
};

}  // namespace tolvan_sim
