/*
 * Makes one XML-RPC call without parameters over plain HTTP and blocks until it is answered, fails
 * or runs out of time. The URL is split, the call encoded and posted, and the reply decoded, with
 * all network state local to the call. A bad URL, a network error, a late reply, an HTTP status
 * other than 200 and a fault all end in the same empty result.
 */
#include "tolvan_wire/xmlrpc_client.h"

#include <exception>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tolvan_wire/xmlrpc_codec.h"

namespace tolvan_sim {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Url {
  std::string host;
  std::string port;
  std::string path;
};

boost::optional<Url> parseUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return boost::none;
  const std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  Url parsed;
  parsed.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) {
    parsed.host = authority;
    parsed.port = "80";
  } else {
    parsed.host = authority.substr(0, colon);
    parsed.port = authority.substr(colon + 1);
  }
  if (parsed.host.size() > 1 && parsed.host.front() == '[' && parsed.host.back() == ']') {
    parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
  }
  if (parsed.host.empty() || parsed.port.empty()) return boost::none;
  return parsed;
}

// A response larger than this is no answer of ours.
constexpr std::uint64_t MAX_RESPONSE = std::uint64_t{1} << 20;
// Nor one nested deeper (ours nest about a dozen elements).
constexpr std::size_t MAX_RESPONSE_DEPTH = 64;

}  // namespace

boost::optional<tq3_xmlrpc::Value> callXmlRpc(const std::string& url, const std::string& method,
                                              std::chrono::milliseconds timeout) {
  try {
    const boost::optional<Url> target = parseUrl(url);
    if (!target) return boost::none;
    std::string body = encodeCall(method, {});

    net::io_context io;
    net::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    http::request<http::string_body> request{http::verb::post, target->path, 11};
    request.set(http::field::host, target->host + ":" + target->port);
    request.set(http::field::content_type, "text/xml");
    request.body() = std::move(body);
    // Derives Content-Length from the body, so the body must be set before this.
    request.prepare_payload();
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(MAX_RESPONSE);
    beast::error_code failure;
    // Asynchronous steps only for their time-out: the whole call shares one deadline.
    stream.expires_after(timeout);
    // Each handler starts the next step only on success, so an error leaves no work queued and the
    // run below ends early. The handlers refer to locals here and run only inside run_for.
    resolver.async_resolve(target->host, target->port, [&](beast::error_code ec, auto results) {
      if (ec) return void(failure = ec);
      stream.async_connect(results, [&](beast::error_code ec, auto) {
        if (ec) return void(failure = ec);
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
          if (ec) return void(failure = ec);
          http::async_read(stream, buffer, parser,
                           [&](beast::error_code ec, std::size_t) { failure = ec; });
        });
      });
    });
    // The resolver has no deadline of its own.
    io.run_for(timeout + std::chrono::milliseconds(100));
    // When run_for itself runs out, no handler has set failure, so is_done() is what rejects the
    // unfinished reply.
    if (failure || !parser.is_done() || parser.get().result() != http::status::ok) {
      return boost::none;
    }
    return decodeResponse(parser.get().body(), MAX_RESPONSE_DEPTH);
  } catch (const std::exception&) {
    return boost::none;
  }
}

}  // namespace tolvan_sim
