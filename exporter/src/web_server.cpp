#include "web_server.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "tolvan_wire/listen_socket.h"

namespace tolvan_exporter {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A client gets this long to send its request; a scrape's answer is not bounded here.
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
constexpr std::uint32_t MAX_HEADER = 16 * 1024;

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
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      std::string name;
      std::string value;
      if (decode(pair.substr(0, equals), &name) &&
          decode(equals == std::string::npos ? "" : pair.substr(equals + 1), &value)) {
        pairs[name] = value;
      }
    }
    start = end + 1;
  }
  return pairs;
}

// What the server holds of a connection, plain or TLS.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start() = 0;
  /// From any thread: ends the connection on its own thread.
  virtual void close() = 0;
};

struct WebServer::Impl {
  WebServerOptions options;
  Handler handler;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  tolvan_sim::ListenPoint point;
  net::thread_pool workers;
  std::thread socket_thread;
  std::once_flag served;
  std::atomic<bool> stopped{false};
  std::mutex connections_mutex;
  std::set<std::shared_ptr<Connection>> connections;

  Impl(WebServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)), workers(options.workers) {}
  void accept();
  WebResponse answer(const http::request<http::string_body>& request) const;
};

template <class Stream>
class StreamConnection : public Connection,
                         public std::enable_shared_from_this<StreamConnection<Stream>> {
 public:
  StreamConnection(Stream stream, WebServer::Impl& server)
      : stream_(std::move(stream)), server_(server) {}

  void start() override {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      // The handshake gets the same time as a request.
      beast::get_lowest_layer(stream_).expires_after(READ_TIMEOUT);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->done();
                                self->read();
                              });
    }
  }
  void close() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->shut(); });
  }

 private:
  void shut() {
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(MAX_HEADER);
    parser_->body_limit(MAX_HEADER);
    beast::get_lowest_layer(stream_).expires_after(READ_TIMEOUT);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->done();
                       self->handle();
                     });
  }

  void handle() {
    beast::get_lowest_layer(stream_).expires_never();
    auto request = std::make_shared<http::request<http::string_body>>(parser_->release());
    // The scrape may wait for controllers: a worker does it, the socket thread goes on.
    net::post(server_.workers, [self = this->shared_from_this(), request] {
      auto response = std::make_shared<http::response<http::string_body>>(self->respond(*request));
      net::post(self->stream_.get_executor(), [self, response] { self->write(response); });
    });
  }

  http::response<http::string_body> respond(const http::request<http::string_body>& request) {
    WebResponse answer;
    try {
      answer = server_.answer(request);
    } catch (const std::exception& e) {
      answer = {500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                               request.version()};
    response.set(http::field::content_type, answer.content_type);
    response.set(http::field::cache_control, "no-store");
    if (answer.status == 401) {
      response.set(http::field::www_authenticate, "Basic realm=\"tolvan-exporter\"");
    }
    if (answer.status == 405) response.set(http::field::allow, "GET, HEAD");
    response.body() = std::move(answer.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    return response;
  }

  void write(const std::shared_ptr<http::response<http::string_body>>& response) {
    beast::get_lowest_layer(stream_).expires_after(READ_TIMEOUT);
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](beast::error_code ec, std::size_t) {
          if (ec || !response->keep_alive()) return self->done();
          self->read();
        });
  }

  void done() {
    shut();
    std::lock_guard<std::mutex> lock(server_.connections_mutex);
    server_.connections.erase(this->shared_from_this());
  }

  Stream stream_;
  WebServer::Impl& server_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body>> parser_;
};

void WebServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard<std::mutex> lock(connections_mutex);
        if (connections.size() < options.max_connections) {
          if (options.tls) {
            using TlsStream = beast::ssl_stream<beast::tcp_stream>;
            connection = std::make_shared<StreamConnection<TlsStream>>(
                TlsStream(beast::tcp_stream(std::move(socket)), *options.tls), *this);
          } else {
            connection = std::make_shared<StreamConnection<beast::tcp_stream>>(
                beast::tcp_stream(std::move(socket)), *this);
          }
          connections.insert(connection);
        }
      }
      if (connection) connection->start();
    }
    accept();
  });
}

WebResponse WebServer::Impl::answer(const http::request<http::string_body>& request) const {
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
  net::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  {
    std::lock_guard<std::mutex> lock(impl_->connections_mutex);
    for (const auto& connection : impl_->connections) connection->close();
  }
  impl_->workers.join();
  impl_->io.stop();
  if (impl_->socket_thread.joinable()) impl_->socket_thread.join();
}

}  // namespace tolvan_exporter
