// The transport's floor for the XML-RPC rows: an HTTP/1.1 server on Boost.Beast, as the
// simulator's, that answers every request with one fixed XML-RPC response (getStatus's
// answer) over kept-alive connections, on one thread. Prints its port on standard output
// and serves until killed. Usage: tolvan_bench_minimal_server
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const std::string& answer() {
  static const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><params><param><value>"
      "<struct><member><name>success</name><value><i4>1</i4></value></member>"
      "<member><name>status</name><value><i4>3</i4></value></member>"
      "<member><name>activated</name><value><i4>1</i4></value></member>"
      "<member><name>mounted</name><value><i4>1</i4></value></member></struct>"
      "</value></param></params></methodResponse>\r\n";
  return body;
}

/// One connection: read a request, answer it, again until the peer closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  void read() {
    request_ = {};
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->write();
                     });
  }

 private:
  void write() {
    response_ = {};
    response_.result(http::status::ok);
    response_.version(request_.version());
    response_.set(http::field::content_type, "text/xml");
    response_.keep_alive(request_.keep_alive());
    response_.body() = answer();
    response_.prepare_payload();
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (!ec && self->response_.keep_alive()) self->read();
                      });
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket))->read();
    accept(acceptor);
  });
}

}  // namespace

int main() {
  try {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << acceptor.local_endpoint().port() << std::endl;
    accept(acceptor);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "tolvan_bench_minimal_server: " << e.what() << "\n";
    return 1;
  }
}
