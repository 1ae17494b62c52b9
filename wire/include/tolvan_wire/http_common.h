// What the server's parts share: the Beast names, the request and answer types, and plain
// text answers.
#pragma once

#include <cctype>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tolvan_sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

/// An answer with `text` and a line end as its plain-text body, its length set.
inline Response textResponse(http::status status, unsigned version, const std::string& text) {
  Response response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = text + "\n";
  response.prepare_payload();
  return response;
}

/// `text` in ASCII lower case.
inline std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace tolvan_sim
