// Serves the process's tq3_xmlrpc registry over HTTP (xmlrpc-c's Abyss server), and the
// front-end page's files next to it.
//
// Every method name goes to tq3_xmlrpc::Registry::instance().dispatch, with values
// converted both ways. Unknown methods, bad parameters and any std::exception of a method
// are answered with an XML-RPC fault; the server stays up.
#pragma once

#include <memory>
#include <string>

#include <xmlrpc-c/base.hpp>

#include "tq3_xmlrpc/xmlrpc.h"

namespace tolvan_sim {

/// Value conversion between xmlrpc-c and tq3_xmlrpc. Types without a counterpart
/// (datetime, base64, C pointers) throw tq3_xmlrpc::ParamError.
tq3_xmlrpc::Value fromXmlrpc(const xmlrpc_c::value& value);
xmlrpc_c::value toXmlrpc(const tq3_xmlrpc::Value& value);

class XmlRpcHttpServer {
 public:
  /// Binds `address` (a numeric IPv4 or IPv6 address) on `port` (0: the OS picks one) and
  /// serves on a thread of its own: POST /RPC2 is XML-RPC, every other request is answered
  /// by webResponse() from the files in `web_root` (web_files.h; empty: 404 for GET).
  /// Null with *error when the socket cannot be bound. The process must ignore SIGPIPE and
  /// block the signals it handles before this call, so the server's threads inherit that.
  static std::unique_ptr<XmlRpcHttpServer> start(const std::string& address, int port,
                                                 std::string* error,
                                                 const std::string& web_root = {});
  /// Stops as stop() does.
  ~XmlRpcHttpServer();
  XmlRpcHttpServer(const XmlRpcHttpServer&) = delete;
  XmlRpcHttpServer& operator=(const XmlRpcHttpServer&) = delete;

  /// "http://ADDRESS:PORT/RPC2" with the bound address and port.
  const std::string& url() const;
  /// "http://ADDRESS:PORT/", the page's address.
  std::string pageUrl() const;
  int port() const;

  /// Stops accepting, waits for a request in flight and joins the server thread.
  void stop();

 private:
  struct Impl;
  explicit XmlRpcHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan_sim
