// Serves the process's tq3_xmlrpc registry over HTTP, and a folder of static files.
//
// HTTP is Boost.Beast on a small pool of threads; xmlrpc-c only encodes and decodes the
// XML. Every method name goes to tq3_xmlrpc::Registry::instance().dispatch, with values
// converted both ways, except the introspection methods system.listMethods,
// system.methodSignature, system.methodHelp and system.methodExist, which the server
// answers itself. Unknown methods, bad parameters and any std::exception of a method are
// answered with an XML-RPC fault; the server stays up.
//
//   POST /RPC2        XML-RPC (Content-Type text/xml)
//   GET  /PATH        a generated resource (ServerOptions::generated), else a file under
//                     the web root ("/" is index.html); 404 when none
//   anything else     404 (unknown path) or 405 (other methods)
//
// Every limit (body and header size, nesting depth, connections, time-outs) is in
// ServerLimits; none of them depends on a client behaving.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <xmlrpc-c/base.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// Value conversion between xmlrpc-c and tq3_xmlrpc. Types without a counterpart
/// (datetime, base64, C pointers) throw tq3_xmlrpc::ParamError.
tq3_xmlrpc::Value fromXmlrpc(const xmlrpc_c::value& value);
xmlrpc_c::value toXmlrpc(const tq3_xmlrpc::Value& value);

/// Answers one XML-RPC request body with a response body (a result or a fault); never
/// throws. A body with a markup declaration, a NUL byte or elements nested deeper than
/// `max_depth` is refused with a fault before any XML parser sees it. Safe on any thread.
std::string answerXmlRpc(const std::string& body, std::size_t max_depth);

struct ServerLimits {
  /// Largest request body; a larger one gets HTTP 413. Also xmlrpc-c's XML size limit.
  std::size_t max_body = std::size_t{512} * 1024;
  /// Largest request line plus header fields; larger gets HTTP 431.
  std::size_t max_header = std::size_t{16} * 1024;
  /// Deepest element nesting of an XML-RPC body; also xmlrpc-c's value nesting limit.
  std::size_t max_depth = 64;
  /// Connections open at once; a connection beyond them gets HTTP 503 and is closed.
  std::size_t max_connections = 256;
  /// How long a kept-alive connection may sit without starting its next request.
  std::chrono::milliseconds idle_timeout{5000};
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

/// The listening socket could not be set up: bad port, unknown host, address in use.
class ListenError : public std::runtime_error {
 public:
  explicit ListenError(const std::string& message) : std::runtime_error(message) {}
};

class XmlRpcHttpServer {
 public:
  /// Resolves the address, binds and listens; no thread runs yet, but clients that
  /// connect are queued. Throws ListenError with a text such as
  /// "cannot listen on 127.0.0.1:8080: Address already in use".
  static std::unique_ptr<XmlRpcHttpServer> listen(const ServerOptions& options);
  /// listen() then serve(); null with *error instead of an exception.
  static std::unique_ptr<XmlRpcHttpServer> start(const std::string& address, int port,
                                                 std::string* error);

  /// Stops as stop() does.
  ~XmlRpcHttpServer();
  XmlRpcHttpServer(const XmlRpcHttpServer&) = delete;
  XmlRpcHttpServer& operator=(const XmlRpcHttpServer&) = delete;

  /// Starts the serving threads. The process must ignore SIGPIPE and block the signals it
  /// handles before this call, so the threads inherit that. Once; later calls do nothing.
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
