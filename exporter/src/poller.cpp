#include "poller.h"

#include <exception>
#include <memory>
#include <set>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tolvan_wire/xmlrpc_codec.h"

namespace tolvan_exporter {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;
namespace reason = tolvan_metrics::down_reason;

// A response larger than this is no answer of ours.
constexpr std::uint64_t MAX_RESPONSE = std::uint64_t{1} << 20;
// Nor one nested deeper (ours nest about a dozen elements).
constexpr std::size_t MAX_RESPONSE_DEPTH = 64;

bool validPort(const std::string& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int value = std::stoi(port);
  return value >= 1 && value <= 65535;
}

// One cell's poll: getStatus, then getGripStatistics, then getIncidents, on the same
// connection while the server keeps it open (else on a new one), each step under the
// cell's one deadline.
class CellPoll : public std::enable_shared_from_this<CellPoll> {
 public:
  CellPoll(net::io_context& io, const Target& target, Endpoint endpoint)
      : target_(target), endpoint_(std::move(endpoint)), resolver_(io), stream_(io) {}

  void start() {
    sample_ =
        tolvan_metrics::downSample(target_.name, reason::TIMEOUT, "no answer to getStatus in time");
    beast::error_code ec;
    const auto address = net::ip::make_address(endpoint_.host, ec);
    if (!ec) {
      // A literal address needs no resolver (and so no thread of its own).
      endpoints_.emplace_back(address, static_cast<unsigned short>(std::stoi(endpoint_.port)));
      return connect();
    }
    resolves_ = true;
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self = shared_from_this()](
                                beast::error_code ec, const tcp::resolver::results_type& results) {
                              if (self->finished_) return;
                              if (ec)
                                return self->fail(
                                    reason::RESOLVE,
                                    "cannot resolve " + self->endpoint_.host + ": " + ec.message());
                              for (const auto& entry : results)
                                self->endpoints_.push_back(entry.endpoint());
                              self->connect();
                            });
  }

  /// Stops what is still going when the deadline has passed.
  void cancel() {
    if (connecting_) {
      fail(reason::TIMEOUT, "no connection to " + endpoint_.authority + " in time");
    } else if (!finished_) {
      fail(reason::TIMEOUT, std::string("no answer to ") + method() + " in time");
    }
    resolver_.cancel();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  tolvan_metrics::CellSample& sample() { return sample_; }
  /// Whether it asked the resolver (whose thread belongs to the io_context).
  bool resolves() const { return resolves_; }

 private:
  // No timer of its own: pollAll() runs the poll until the deadline and then cancels it.
  void connect() {
    connecting_ = true;
    stream_.async_connect(
        endpoints_, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
          if (self->finished_) return;
          self->connecting_ = false;
          if (ec) {
            return self->fail(reason::CONNECT, "cannot connect to " + self->endpoint_.authority +
                                                   ": " + ec.message());
          }
          self->call();
        });
  }

  enum class Step { STATUS, STATISTICS, INCIDENTS };

  const char* method() const {
    switch (step_) {
      case Step::STATUS:
        return "getStatus";
      case Step::STATISTICS:
        return "getGripStatistics";
      case Step::INCIDENTS:
        break;
    }
    return "getIncidents";
  }

  void call() {
    request_ = {http::verb::post, endpoint_.path, 11};
    request_.set(http::field::host, endpoint_.authority);
    request_.set(http::field::content_type, "text/xml");
    request_.set(http::field::user_agent, "tolvan-exporter");
    request_.body() = tolvan_sim::encodeCall(method(), {});
    request_.prepare_payload();
    buffer_.clear();
    parser_.emplace();
    parser_->body_limit(MAX_RESPONSE);
    http::async_write(stream_, request_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->failedExchange(ec);
                        http::async_read(self->stream_, self->buffer_, *self->parser_,
                                         [self](beast::error_code ec, std::size_t) {
                                           if (ec) return self->failedExchange(ec);
                                           self->answered();
                                         });
                      });
  }

  void failedExchange(beast::error_code ec) {
    if (finished_) return;
    fail(reason::BAD_RESPONSE, std::string(method()) + ": " + ec.message());
  }

  void answered() {
    if (finished_) return;
    const auto& response = parser_->get();
    if (response.result() != http::status::ok) {
      std::string body = response.body().substr(0, 120);
      const auto end = body.find_first_of("\r\n");
      if (end != std::string::npos) body.resize(end);
      return fail(reason::HTTP_STATUS, std::string(method()) + ": HTTP " +
                                           std::to_string(response.result_int()) +
                                           (body.empty() ? "" : " (" + body + ")"));
    }
    auto value = tolvan_sim::decodeResponse(response.body(), MAX_RESPONSE_DEPTH);
    if (step_ == Step::STATUS) {
      if (!value) return fail(reason::BAD_RESPONSE, "getStatus: a fault or no XML-RPC response");
      status_ = std::move(value);
      step_ = Step::STATISTICS;
      return next(response.keep_alive());
    }
    if (step_ == Step::STATISTICS) {
      // A fault here is a plug-in without statistics: the status alone counts.
      statistics_ = std::move(value);
      step_ = Step::INCIDENTS;
      return next(response.keep_alive());
    }
    // A fault here is a plug-in without incidents: their series are left out.
    sample_ = tolvan_metrics::sampleFrom(target_.name, status_, statistics_, value);
    finished_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // The next call, on this connection while the server keeps it open.
  void next(bool keep_alive) {
    if (keep_alive) return call();
    beast::error_code ignored;
    stream_.socket().close(ignored);
    connect();
  }

  void fail(const char* why, const std::string& detail) {
    if (finished_) return;
    finished_ = true;
    sample_ = tolvan_metrics::downSample(target_.name, why, detail);
  }

  const Target& target_;
  const Endpoint endpoint_;
  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  std::vector<tcp::endpoint> endpoints_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  boost::optional<http::response_parser<http::string_body>> parser_;
  boost::optional<tq3_xmlrpc::Value> status_;
  boost::optional<tq3_xmlrpc::Value> statistics_;
  Step step_ = Step::STATUS;
  tolvan_metrics::CellSample sample_;
  /// The sample is decided: what completes later changes nothing.
  bool finished_ = false;
  /// A connection is being made (a time-out then is the connection's).
  bool connecting_ = false;
  bool resolves_ = false;
};

}  // namespace

boost::optional<Endpoint> parseUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return boost::none;
  const std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find_first_of("/?#");
  Endpoint endpoint;
  endpoint.authority = rest.substr(0, slash);
  endpoint.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (endpoint.path[0] != '/') endpoint.path.insert(0, "/");
  const std::string& authority = endpoint.authority;
  if (authority.find('@') != std::string::npos) return boost::none;
  std::string port = "80";
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return boost::none;
    endpoint.host = authority.substr(1, close - 1);
    beast::error_code ec;
    net::ip::make_address_v6(endpoint.host, ec);
    if (ec) return boost::none;
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return boost::none;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (endpoint.host.empty() || !validPort(port)) return boost::none;
  endpoint.port = port;
  return endpoint;
}

Target parseTarget(const std::string& text) {
  const std::size_t scheme = text.find("http://");
  if (scheme == std::string::npos) {
    throw std::invalid_argument("target '" + text + "': expected [NAME=]http://HOST:PORT/RPC2");
  }
  Target target;
  target.url = text.substr(scheme);
  if (scheme > 0) {
    if (scheme < 2 || text[scheme - 1] != '=') {
      throw std::invalid_argument("target '" + text + "': expected NAME=URL");
    }
    target.name = text.substr(0, scheme - 1);
  }
  const auto endpoint = parseUrl(target.url);
  if (!endpoint) {
    throw std::invalid_argument("target '" + text + "': expected http://HOST:PORT/PATH");
  }
  if (scheme == 0) target.name = endpoint->authority;
  if (target.name.empty()) throw std::invalid_argument("target '" + text + "': empty name");
  return target;
}

std::string probeUrl(const std::string& text) {
  std::string url = text.compare(0, 7, "http://") == 0 ? text : "http://" + text + "/RPC2";
  if (!parseUrl(url)) {
    throw std::invalid_argument("target '" + text +
                                "': expected http://HOST:PORT/PATH or HOST:PORT");
  }
  return url;
}

std::string duplicateName(const std::vector<Target>& targets) {
  std::set<std::string> names;
  for (const Target& target : targets) {
    if (!names.insert(target.name).second) return target.name;
  }
  return "";
}

std::vector<tolvan_metrics::CellSample> pollAll(const std::vector<Target>& targets,
                                                std::chrono::steady_clock::time_point deadline) {
  // One io_context per calling thread, kept from poll to poll: a scrape does not make and
  // close its epoll, eventfd and timerfd each time. Made anew after a poll that needed the
  // resolver, whose thread then ends with it as before, or that left work behind.
  thread_local std::unique_ptr<net::io_context> kept;
  if (!kept) kept = std::make_unique<net::io_context>(1);
  net::io_context& io = *kept;
  io.restart();
  std::vector<std::shared_ptr<CellPoll>> polls;
  polls.reserve(targets.size());
  std::vector<tolvan_metrics::CellSample> cells(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto endpoint = parseUrl(targets[i].url);
    if (!endpoint) {
      cells[i] = tolvan_metrics::downSample(targets[i].name, reason::CONNECT, "not an http:// URL");
      polls.push_back(nullptr);
      continue;
    }
    polls.push_back(std::make_shared<CellPoll>(io, targets[i], *endpoint));
    polls.back()->start();
  }
  // The one deadline of every cell's poll: what is still going then is cancelled.
  io.run_until(deadline);
  bool resolved = false;
  for (auto& poll : polls) {
    if (!poll) continue;
    poll->cancel();
    resolved = resolved || poll->resolves();
  }
  // Handlers of what was cancelled run now, and find the sample already decided.
  io.restart();
  io.poll();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (polls[i]) cells[i] = std::move(polls[i]->sample());
    cells[i].labels = targets[i].labels;
  }
  polls.clear();
  if (resolved || !io.stopped()) kept.reset();
  return cells;
}

}  // namespace tolvan_exporter
