// Serves the process's tq3_xmlrpc registry over HTTP, and a folder of static files: routes
// each request to the XML-RPC codec (xmlrpc_codec.h) or the static files (static_files.h),
// after the cross-site check (cross_site.h). Connections are http_connection.h's, the
// socket listen_socket.h's; Boost.Beast on a small pool of threads.
//
//   POST /RPC2        XML-RPC (Content-Type text/xml)
//   GET  /PATH        a generated resource (ServerOptions::generated), else a file under
//                     the web root ("/" is index.html); 404 when none
//   anything else     404 (unknown path) or 405 (other methods)
//
// Every limit (body and header size, nesting depth, connections, time-outs) is in
// ServerLimits; none of them depends on a client behaving.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tolvan_wire/listen_socket.h"
#include "transport/server_limits.h"

namespace tolvan_sim {

/// A GET resource made afresh for each request, such as a metrics page.
struct GeneratedResource {
  std::string content_type;
  /// Runs on a serving thread, maybe on several at once; an exception is answered 500.
  std::function<std::string()> body;
};

struct ServerOptions {
  /// A numeric IPv4 or IPv6 address or a host name such as "localhost".
  std::string address = "127.0.0.1";
  /// 0: the system picks a free port.
  int port = 0;
  /// The folder GET requests are served from; empty: none (GET answers 404).
  std::string web_root;
  /// GET paths answered by a function rather than from the web root.
  std::map<std::string, GeneratedResource> generated;
  ServerLimits limits;
};

class XmlRpcHttpServer {
 public:
  /// Resolves the address, binds and listens; no thread runs yet, but clients that
  /// connect are queued. Throws as listenOn() does.
  static std::unique_ptr<XmlRpcHttpServer> listen(const ServerOptions& options);
  /// Stops as stop() does.
  ~XmlRpcHttpServer();
  XmlRpcHttpServer(const XmlRpcHttpServer&) = delete;
  XmlRpcHttpServer& operator=(const XmlRpcHttpServer&) = delete;

  /// Starts the serving threads. The process must block the signals it handles before this
  /// call, so the threads inherit that (Boost.Asio sends with MSG_NOSIGNAL: a client that goes
  /// away raises no SIGPIPE). Once; later calls do nothing.
  void serve();

  /// "http://ADDRESS:PORT/RPC2" with the bound address and port.
  const std::string& url() const;
  int port() const;
  /// The bound address, numeric.
  const std::string& address() const;
  /// Whether the bound address is a loopback address (reachable from this machine only).
  bool loopback() const;
  /// The web root in use, empty if none.
  const std::string& webRoot() const;

  /// Stops accepting, closes every connection, waits for method calls in flight and joins
  /// the threads. Idempotent; call from any thread but a serving one.
  void stop();

  /// The implementation, defined in the source file only.
  struct Impl;

 private:
  explicit XmlRpcHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan_sim
