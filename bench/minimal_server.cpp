// The transport's floor for the XML-RPC rows: an HTTP/1.1 server on Boost.Beast, as the
// simulator's, that answers every request with a fixed XML-RPC response over kept-alive
// connections: getStatus's answer, or, given a folder of METHOD.xml files, each method's
// own (a body captured from the simulator), found by the call's methodName, so that the
// floor sends as many bytes as the real answer has. It has the simulator's thread layout:
// THREADS single-threaded io_contexts, each run by one thread, new connections handed to
// them in turn and kept there for their whole life. Prints its port on standard output and
// serves until killed. Usage: tolvan_bench_minimal_server [THREADS [ANSWERS_FOLDER]]
// (default 4 threads, getStatus's answer to every call)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const std::string& statusAnswer() {
  static const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><params><param><value>"
      "<struct><member><name>success</name><value><i4>1</i4></value></member>"
      "<member><name>status</name><value><i4>3</i4></value></member>"
      "<member><name>activated</name><value><i4>1</i4></value></member>"
      "<member><name>mounted</name><value><i4>1</i4></value></member></struct>"
      "</value></param></params></methodResponse>\r\n";
  return body;
}

/// Each method's fixed answer; read before serving, then only read.
std::vector<std::pair<std::string, std::string>> answers;

void readAnswers(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".xml") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    answers.emplace_back(entry.path().stem().string(), text.str());
  }
}

/// The answer for the call's methodName: the least a server must look at to tell calls
/// apart. Without its own answer, getStatus's.
const std::string& answerFor(std::string_view call) {
  static constexpr std::string_view open = "<methodName>";
  const auto start = call.find(open);
  const auto end = call.find('<', start + open.size());
  if (start != std::string_view::npos && end != std::string_view::npos) {
    const auto name = call.substr(start + open.size(), end - start - open.size());
    for (const auto& [method, body] : answers) {
      if (method == name) return body;
    }
  }
  return statusAnswer();
}

/// One connection: read a request, answer it, again until the peer closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  /// Starts reading on the connection's own context, from whichever thread accepted it.
  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    request_ = {};
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->write();
                     });
  }

  void write() {
    response_ = {};
    response_.result(http::status::ok);
    response_.version(request_.version());
    response_.set(http::field::content_type, "text/xml");
    response_.keep_alive(request_.keep_alive());
    response_.body() = answerFor(request_.body());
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

/// Accepts on the first context; each new connection goes to the next context in turn.
class Acceptor {
 public:
  Acceptor(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts)
      : acceptor_(acceptor), contexts_(contexts) {}
  void accept() {
    asio::io_context& home = *contexts_[next_];
    acceptor_.async_accept(home.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        std::make_shared<Session>(std::move(socket))->start();
        next_ = (next_ + 1) % contexts_.size();
      }
      accept();
    });
  }

 private:
  tcp::acceptor& acceptor_;
  std::vector<std::unique_ptr<asio::io_context>>& contexts_;
  std::size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const long threads = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 4;
    if (threads < 1 || threads > 256 || argc > 3) {
      std::cerr << "usage: tolvan_bench_minimal_server [THREADS 1..256 [ANSWERS_FOLDER]]\n";
      return 2;
    }
    if (argc > 2) readAnswers(argv[2]);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (long i = 0; i < threads; ++i) {
      // One thread runs each: the hint spares the context the locking a shared one needs.
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    tcp::acceptor acceptor(*contexts.front(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << acceptor.local_endpoint().port() << std::endl;
    Acceptor accepting(acceptor, contexts);
    accepting.accept();
    std::vector<std::thread> runners;
    for (std::size_t i = 1; i < contexts.size(); ++i) {
      runners.emplace_back([io = contexts[i].get()] { io->run(); });
    }
    contexts.front()->run();
    for (auto& runner : runners) runner.join();
  } catch (const std::exception& e) {
    std::cerr << "tolvan_bench_minimal_server: " << e.what() << "\n";
    return 1;
  }
}
