// The exporter's HTTP server: GET requests handed to one function on a pool of worker
// threads (a scrape waits for controllers, so it must not hold up the socket thread),
// optional TLS and basic authentication, nothing else (no XML-RPC, no files).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "web_security.h"

namespace tolvan_exporter {

/// What a handler is told of a GET request.
struct WebRequest {
  std::string path;                          ///< without the query
  std::map<std::string, std::string> query;  ///< decoded; the last of repeated names
  /// Prometheus's X-Prometheus-Scrape-Timeout-Seconds, when given and a positive number.
  boost::optional<double> scrape_timeout_seconds;
};

struct WebResponse {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

/// Decodes an application/x-www-form-urlencoded query ("a=1&b=%2F"); pairs that do not
/// decode are dropped.
std::map<std::string, std::string> parseQuery(const std::string& query);

/// Whether the value of an Authorization header is acceptable; empty header: none sent.
using Authenticator = std::function<bool(const std::string& authorization)>;

struct WebServerOptions {
  std::string address = "127.0.0.1";  ///< numeric, or a name such as "localhost"
  int port = 0;                       ///< 0: the system picks one
  std::size_t workers = 4;            ///< requests handled at once
  std::size_t max_connections = 256;  ///< beyond it a new connection is closed at once
  /// Set: a request without acceptable credentials is answered 401.
  Authenticator authenticate;
  /// Set: HTTPS only, its connections made by this (a web configuration's tlsConnections()).
  std::shared_ptr<TlsConnections> tls;
};

class WebServer {
 public:
  /// Runs on a worker thread, maybe on several at once; an exception is answered 500.
  using Handler = std::function<WebResponse(const WebRequest&)>;

  /// Binds and listens (clients queue until serve()). Throws std::runtime_error with a
  /// text such as "cannot listen on 127.0.0.1:9466: Address already in use".
  static std::unique_ptr<WebServer> listen(const WebServerOptions& options, Handler handler);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Starts the socket thread and the workers; they inherit the caller's signal mask. Once.
  void serve();
  /// The bound numeric address and port, and whether only this machine reaches them.
  const std::string& address() const;
  int port() const;
  bool loopback() const;
  /// "http://ADDRESS:PORT" or "https://..." (an IPv6 address in brackets).
  std::string baseUrl() const;
  /// Closes the listener and every connection and joins the threads. Idempotent; not from
  /// a handler.
  void stop();

  struct Impl;

 private:
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan_exporter
