/*
 * Accepts HTTP or HTTPS connections on one socket thread and has their requests answered on a pool
 * of workers. WebServer::listen() binds, serve() arms the first accept and starts the thread, and
 * accept() then arms itself again after each completion. A connection is given Impl as its
 * ConnectionHost: respond() turns the result of answer(), or an exception from it, into the HTTP
 * response, and forget() drops the connection at its end. The set of connections is used by the
 * socket thread and by the caller of stop(), so connections_mutex guards it.
 */
#include "web_server.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tolvan_wire/listen_socket.h"
#include "web_connection.h"

namespace tolvan_exporter {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode(const std::string& text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      *out += ' ';
    } else if (text[i] == '%') {
      // Both digits must lie inside the text: "%2F" has size 3 and passes at i = 0, while "%2" has
      // size 2 and is refused.
      if (i + 2 >= text.size()) return false;
      const int high = hexDigit(text[i + 1]);
      const int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      *out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      *out += text[i];
    }
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  // An empty query takes one pass with an empty pair. After the last pair, end is size(), so start
  // becomes size() + 1 and the loop ends.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      std::string name;
      std::string value;
      // Without a '=', equals is npos and the whole pair is the name: "flag" gives an empty value.
      // A bad escape in either half drops this pair only.
      if (decode(pair.substr(0, equals), &name) &&
          decode(equals == std::string::npos ? "" : pair.substr(equals + 1), &value)) {
        pairs[name] = value;
      }
    }
    start = end + 1;
  }
  return pairs;
}

// Members are built in this order and destroyed in reverse: acceptor needs io, pool takes its size
// from options, and connections goes before the io_context that the sockets are bound to.
struct WebServer::Impl : ConnectionHost {
  WebServerOptions options;
  Handler handler;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  tolvan_sim::ListenPoint point;
  net::thread_pool pool;
  std::thread socket_thread;
  std::once_flag served;
  std::atomic<bool> stopped{false};
  std::mutex connections_mutex;
  std::set<std::shared_ptr<Connection>> connections;

  Impl(WebServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)), pool(options.workers) {}
  void accept();
  WebResponse answer(const HttpRequest& request) const;

  net::thread_pool& workers() override { return pool; }
  HttpResponse respond(const HttpRequest& request) override;
  void forget(const std::shared_ptr<Connection>& connection) override {
    std::lock_guard<std::mutex> lock(connections_mutex);
    connections.erase(connection);
  }
};

HttpResponse WebServer::Impl::respond(const HttpRequest& request) {
  WebResponse answer;
  try {
    answer = this->answer(request);
  } catch (const std::exception& e) {
    answer = {500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
  }
  HttpResponse response{static_cast<http::status>(answer.status), request.version()};
  response.set(http::field::content_type, answer.content_type);
  response.set(http::field::cache_control, "no-store");
  if (answer.status == 401) {
    response.set(http::field::www_authenticate, "Basic realm=\"tolvan-exporter\"");
  }
  if (answer.status == 405) response.set(http::field::allow, "GET, HEAD");
  response.body() = std::move(answer.body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  // Cleared only after prepare_payload() has set Content-Length, so a HEAD answer names the length
  // a GET would have had.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

void WebServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor in stop() completes the pending accept with an error; returning here
    // arms no new one.
    if (stopped) return;
    if (!ec) {
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard<std::mutex> lock(connections_mutex);
        // Over the limit the socket is not moved from, so it closes when this callback ends.
        if (connections.size() < options.max_connections) {
          if (options.tls) {
            connection = options.tls->make(std::move(socket), *this);
          } else {
            connection = std::make_shared<StreamConnection<beast::tcp_stream>>(
                beast::tcp_stream(std::move(socket)), *this);
          }
          connections.insert(connection);
        }
      }
      // Outside the lock: a start() that ended the connection at once would reach forget(), which
      // locks the same non-recursive mutex.
      if (connection) connection->start();
    }
    accept();
  });
}

// Runs on several workers at once. The method is judged before the credentials, so a POST gets 405
// with or without them.
WebResponse WebServer::Impl::answer(const HttpRequest& request) const {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return {405, "text/plain; charset=utf-8", "only GET is served\n"};
  }
  if (options.authenticate &&
      !options.authenticate(std::string(request[http::field::authorization]))) {
    return {401, "text/plain; charset=utf-8", "authentication required\n"};
  }
  const std::string target(request.target());
  const std::size_t question = target.find('?');
  WebRequest web;
  web.path = target.substr(0, question);
  if (question != std::string::npos) web.query = parseQuery(target.substr(question + 1));
  const std::string timeout(request["X-Prometheus-Scrape-Timeout-Seconds"]);
  if (!timeout.empty()) {
    char* end = nullptr;
    const double seconds = std::strtod(timeout.c_str(), &end);
    // Refuses text without a number and trailing characters ("10s"); NaN fails seconds > 0 and
    // infinity fails the upper bound. A refused value leaves the timeout unset.
    if (end != timeout.c_str() && *end == '\0' && seconds > 0 && seconds < 1e6) {
      web.scrape_timeout_seconds = seconds;
    }
  }
  return handler(web);
}

std::unique_ptr<WebServer> WebServer::listen(const WebServerOptions& options, Handler handler) {
  auto impl = std::make_unique<Impl>(options, std::move(handler));
  impl->point = tolvan_sim::listenOn(impl->acceptor, options.address, options.port);
  return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebServer::~WebServer() { stop(); }

void WebServer::serve() {
  std::call_once(impl_->served, [this] {
    // Armed before the thread starts, because io.run() returns at once when it has no work.
    impl_->accept();
    impl_->socket_thread = std::thread([this] { impl_->io.run(); });
  });
}

const std::string& WebServer::address() const { return impl_->point.address; }
int WebServer::port() const { return impl_->point.port; }
bool WebServer::loopback() const { return impl_->point.loopback; }

std::string WebServer::baseUrl() const {
  const std::string& address = impl_->point.address;
  const bool v6 = address.find(':') != std::string::npos;
  return std::string(impl_->options.tls ? "https://" : "http://") +
         (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port());
}

void WebServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  // Posted, since the acceptor is used by the socket thread and must not be touched from two
  // threads at once.
  net::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  {
    std::lock_guard<std::mutex> lock(impl_->connections_mutex);
    for (const auto& connection : impl_->connections) connection->close();
  }
  // Waits for requests already handed to the pool while the socket thread still runs. A handler
  // that called stop() would wait here for itself.
  impl_->pool.join();
  impl_->io.stop();
  if (impl_->socket_thread.joinable()) impl_->socket_thread.join();
}

}  // namespace tolvan_exporter
