// Fuzzes tolvan-sim's HTTP server with raw bytes: a server of its own in this process on
// 127.0.0.1 (a port the system picks), with the device behind it and a small web root, gets
// each input on a new connection, the sending side then shut. The server must answer or
// close within the deadline; a crash, a sanitizer report, a hang or a connection left open
// is a finding.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "bound_device.h"
#include "transport/xmlrpc_http.h"

namespace {

constexpr int ANSWER_DEADLINE_MS = 5000;
constexpr int CONNECT_ATTEMPTS = 100;  // 10 ms apart

std::string makeWebRoot() {
  char folder[] = "/tmp/fuzz_http_request.XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  for (const char* name : {"/index.html", "/app.js"}) {
    std::ofstream(std::string(folder) + name) << "<html>fuzz</html>\n";
  }
  return folder;
}

struct Server {
  Server() {
    tolvan_sim::ServerOptions options;
    options.web_root = makeWebRoot();
    options.limits.threads = 2;
    server = tolvan_sim::XmlRpcHttpServer::listen(options);
    server->serve();
  }
  fuzz::BoundDevice bound;
  std::unique_ptr<tolvan_sim::XmlRpcHttpServer> server;
};

// Sends the request, shuts the sending side and reads until the server closes.
void exchange(int port, const std::uint8_t* data, std::size_t size) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  const net::ip::tcp::endpoint server{net::ip::make_address_v4("127.0.0.1"),
                                      static_cast<unsigned short>(port)};
  // Tens of thousands of connections a minute: the loopback may refuse one now and then
  // (no port free for a moment, a full backlog). Only a server that stays unreachable is
  // a finding.
  for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
    if (attempt > 0) {
      socket.close(ec);
      ::usleep(10000);
    }
    socket.connect(server, ec);
    if (!ec) break;
  }
  if (ec) {
    std::fprintf(stderr, "cannot connect to the server: %s\n", ec.message().c_str());
    std::abort();
  }
  net::write(socket, net::buffer(data, size), ec);
  socket.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  // Closed with a reset once the server has closed: no TIME_WAIT is left behind, so a long
  // run does not use up the loopback's ports.
  socket.set_option(net::socket_base::linger(true, 0), ec);
  char answer[65536];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_DEADLINE_MS);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      std::fprintf(stderr, "the server neither answered nor closed within %d ms\n",
                   ANSWER_DEADLINE_MS);
      std::abort();
    }
    const ssize_t n = ::recv(socket.native_handle(), answer, sizeof answer, 0);
    if (n <= 0) return;  // closed (or reset after an error answer)
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  exchange(server.server->port(), data, size);
  return 0;
}
