// What the exporter's HTTP server asks of a web configuration (--web.config.file): HTTPS
// connections and the basic-auth check. Both live in a module of their own
// (tolvan_exporter_web.so, beside the program's libraries), so that OpenSSL, yaml-cpp and
// libcrypt are mapped only by an exporter that is given such a file; a plain-HTTP exporter
// and --version never load them. Nothing here names OpenSSL.
//
// The module is built from the same sources and Boost headers as the program, in the same
// build, and objects cross between them as they are (std::string, Boost.Asio sockets bound
// to the program's io_context); WEB_MODULE_ABI tells a module of another build apart.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tolvan_gripper/version.h"

namespace tolvan_exporter {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

/// What the server holds of a connection, plain or TLS.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Begins serving, on the socket's thread.
  virtual void start() = 0;
  /// From any thread: ends the connection on its own thread.
  virtual void close() = 0;
};

/// What a connection asks of the server it belongs to.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  /// Where requests are answered (a scrape waits for controllers, the socket thread not).
  virtual boost::asio::thread_pool& workers() = 0;
  /// The answer to one request, on a worker thread; never throws.
  virtual HttpResponse respond(const HttpRequest& request) = 0;
  /// The connection has ended: the server lets go of it. Socket thread.
  virtual void forget(const std::shared_ptr<Connection>& connection) = 0;
};

/// Makes the server's connections HTTPS.
class TlsConnections {
 public:
  virtual ~TlsConnections() = default;
  /// A connection on `socket` that shakes hands (within the time a request gets), then
  /// serves as a plain one does. Socket thread.
  virtual std::shared_ptr<Connection> make(boost::asio::ip::tcp::socket socket,
                                           ConnectionHost& host) = 0;
};

/// A web configuration that has been read and checked.
class WebSecurity {
 public:
  virtual ~WebSecurity() = default;
  /// Whether the server speaks HTTPS only.
  virtual bool tls() const = 0;
  /// Whether requests need a user's credentials.
  virtual bool authenticates() const = 0;
  /// The TLS connections of a configuration with tls(): loads the certificate, key and
  /// client CA. Throws std::runtime_error ("TLS: ...") when one cannot be used.
  virtual std::shared_ptr<TlsConnections> tlsConnections() const = 0;
  /// Whether `authorization` ("Basic BASE64(user:password)") names a user and its password.
  /// Any thread.
  virtual bool check(const std::string& authorization) = 0;
};

/// The module's entry point, by this name: reads and checks the file at `path`. The new
/// configuration (the caller owns it), or null with the fault in `*error` ("--web.config.file
/// PATH: ..."). Never throws.
using ReadWebConfig = WebSecurity* (*)(const char* path, std::string* error) noexcept;
constexpr const char* WEB_MODULE_ENTRY = "tolvan_exporter_read_web_config";
/// The module's build tag, a NUL-terminated char array by this name, equal to WEB_MODULE_ABI.
/// Its number goes up with every change of the classes above.
#define TOLVAN_EXPORTER_WEB_MODULE_ABI "tolvan-exporter web module 1, " TOLVAN_GRIPPER_VERSION
constexpr const char* WEB_MODULE_TAG = "tolvan_exporter_web_abi";
constexpr const char* WEB_MODULE_ABI = TOLVAN_EXPORTER_WEB_MODULE_ABI;

}  // namespace tolvan_exporter
