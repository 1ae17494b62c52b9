#include "transport/xmlrpc_http.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <xmlrpc-c/base.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <xmlrpc-c/xml.hpp>

#include "transport/method_docs.h"
#include "transport/xml_screen.h"

namespace tolvan_sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using tq3_xmlrpc::Value;

xmlrpc_c::value listMethods() {
  auto names = tq3_xmlrpc::Registry::instance().names();
  const auto& own = systemMethodNames();
  names.insert(names.end(), own.begin(), own.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<xmlrpc_c::value> items;
  items.reserve(names.size());
  for (const auto& name : names) items.push_back(xmlrpc_c::value_string(name));
  return xmlrpc_c::value_array(items);
}

bool answers(const std::string& name) {
  const auto& own = systemMethodNames();
  return std::find(own.begin(), own.end(), name) != own.end() ||
         tq3_xmlrpc::Registry::instance().contains(name);
}

std::string nameParameter(const xmlrpc_c::paramList& params) {
  params.verifyEnd(1);
  return params.getString(0);
}

xmlrpc_c::value introspect(const std::string& method, const xmlrpc_c::paramList& params) {
  if (method == "system.listMethods") {
    params.verifyEnd(0);
    return listMethods();
  }
  const std::string name = nameParameter(params);
  if (method == "system.methodExist") return xmlrpc_c::value_boolean(answers(name));
  if (!answers(name)) {
    throw xmlrpc_c::fault("no method '" + name + "'", xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
  }
  const MethodDoc* doc = findMethodDoc(name);
  if (method == "system.methodHelp") return xmlrpc_c::value_string(doc ? doc->help : "");
  // Introspection's answer for a method whose signature is not known.
  if (!doc) return xmlrpc_c::value_string("undef");
  std::vector<xmlrpc_c::value> types;
  for (const auto& type : doc->signature) types.push_back(xmlrpc_c::value_string(type));
  const std::vector<xmlrpc_c::value> signatures = {xmlrpc_c::value_array(types)};
  return xmlrpc_c::value_array(signatures);
}

xmlrpc_c::value dispatch(const std::string& method, const xmlrpc_c::paramList& params) {
  try {
    const auto& own = systemMethodNames();
    if (std::find(own.begin(), own.end(), method) != own.end()) {
      return introspect(method, params);
    }
    std::vector<Value> values;
    values.reserve(params.size());
    for (unsigned i = 0; i < params.size(); ++i) values.push_back(fromXmlrpc(params[i]));
    return toXmlrpc(tq3_xmlrpc::Registry::instance().dispatch(method, tq3_xmlrpc::Params(values)));
  } catch (const xmlrpc_c::fault&) {
    throw;
  } catch (const tq3_xmlrpc::UnknownMethod& e) {
    throw xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
  } catch (const tq3_xmlrpc::ParamError& e) {
    throw xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_TYPE);
  } catch (const std::exception& e) {
    throw xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_INTERNAL);
  } catch (...) {
    throw xmlrpc_c::fault("method failed", xmlrpc_c::fault::CODE_INTERNAL);
  }
}

std::string faultResponse(const std::string& text, xmlrpc_c::fault::code_t code) {
  std::string xml;
  xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::fault(text, code)), &xml);
  return xml;
}

}  // namespace

std::string answerXmlRpc(const std::string& body, std::size_t max_depth) {
  try {
    const ScreenVerdict verdict = screenXmlBody(body, max_depth);
    if (verdict != ScreenVerdict::OK) {
      return faultResponse(describe(verdict, max_depth),
                           verdict == ScreenVerdict::TOO_DEEP
                               ? xmlrpc_c::fault::CODE_LIMIT_EXCEEDED
                               : xmlrpc_c::fault::CODE_REQUEST_REFUSED);
    }
    // Debian's xmlrpc-c crashes on a malformed <i8>: such a body never reaches its parser.
    if (!tq3_xmlrpc::requestIsSafeToParse(body)) {
      return faultResponse("request refused: an i8 value that is not a plain decimal integer",
                           xmlrpc_c::fault::CODE_PARSE);
    }
    std::string method;
    xmlrpc_c::paramList params;
    try {
      xmlrpc_c::xml::parseCall(body, &method, &params);
    } catch (const std::exception& e) {
      return faultResponse(std::string("cannot read the call: ") + e.what(),
                           xmlrpc_c::fault::CODE_PARSE);
    }
    // Built in place: copying a successful outcome reads its fault's uninitialised code.
    std::string xml;
    try {
      const xmlrpc_c::rpcOutcome outcome(dispatch(method, params));
      xmlrpc_c::xml::generateResponse(outcome, &xml);
    } catch (const xmlrpc_c::fault& f) {
      xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(f), &xml);
    }
    return xml;
  } catch (const std::exception& e) {
    // Encoding failed (e.g. a string that is not valid UTF-8).
    try {
      return faultResponse(std::string("cannot answer: ") + e.what(),
                           xmlrpc_c::fault::CODE_INTERNAL);
    } catch (...) {
    }
  } catch (...) {
  }
  // Last resort when even a fault cannot be generated.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><fault><value><struct>"
         "<member><name>faultCode</name><value><int>-500</int></value></member>"
         "<member><name>faultString</name><value><string>internal error</string></value>"
         "</member></struct></value></fault></methodResponse>\r\n";
}

Value fromXmlrpc(const xmlrpc_c::value& value) {
  switch (value.type()) {
    case xmlrpc_c::value::TYPE_INT:
      return Value(Value::Int(xmlrpc_c::value_int(value).cvalue()));
    case xmlrpc_c::value::TYPE_I8:
      return Value(Value::I8(xmlrpc_c::value_i8(value).cvalue()));
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return Value(xmlrpc_c::value_boolean(value).cvalue());
    case xmlrpc_c::value::TYPE_DOUBLE:
      return Value(xmlrpc_c::value_double(value).cvalue());
    case xmlrpc_c::value::TYPE_STRING:
      return Value(xmlrpc_c::value_string(value).cvalue());
    case xmlrpc_c::value::TYPE_NIL:
      return Value();
    case xmlrpc_c::value::TYPE_ARRAY: {
      Value::Array array;
      for (const auto& item : xmlrpc_c::value_array(value).vectorValueValue()) {
        array.push_back(fromXmlrpc(item));
      }
      return Value(std::move(array));
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
      Value::Struct members;
      for (const auto& member : xmlrpc_c::value_struct(value).cvalue()) {
        members.emplace(member.first, fromXmlrpc(member.second));
      }
      return Value(std::move(members));
    }
    default:
      throw tq3_xmlrpc::ParamError("unsupported XML-RPC value type");
  }
}

xmlrpc_c::value toXmlrpc(const Value& value) {
  switch (value.type()) {
    case Value::Type::NIL:
      return xmlrpc_c::value_nil();
    case Value::Type::BOOL:
      return xmlrpc_c::value_boolean(value.asBool());
    case Value::Type::INT:
      return xmlrpc_c::value_int(value.asInt());
    case Value::Type::I8:
      return xmlrpc_c::value_i8(value.asI8());
    case Value::Type::DOUBLE:
      return xmlrpc_c::value_double(value.asDouble());
    case Value::Type::STRING:
      return xmlrpc_c::value_string(value.asString());
    case Value::Type::ARRAY: {
      xmlrpc_c::carray array;
      for (const auto& item : value.asArray()) array.push_back(toXmlrpc(item));
      return xmlrpc_c::value_array(array);
    }
    case Value::Type::STRUCT: {
      xmlrpc_c::cstruct members;
      for (const auto& member : value.asStruct()) {
        members.emplace(member.first, toXmlrpc(member.second));
      }
      return xmlrpc_c::value_struct(members);
    }
  }
  throw std::logic_error("unknown tq3_xmlrpc value type");
}

namespace {

// Content types of the files a front end is made of; other files are not served.
const std::map<std::string, std::string>& contentTypes() {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  return types;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a request target, without query or fragment; none when malformed
// or when it could leave the web root (a "." or ".." segment, a hidden name, a NUL or a
// backslash).
boost::optional<std::string> safePath(beast::string_view target) {
  const std::string raw(target.substr(0, target.find_first_of("?#")));
  if (raw.empty() || raw[0] != '/') return boost::none;
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return boost::none;
    const int high = hexDigit(raw[i + 1]);
    const int low = hexDigit(raw[i + 2]);
    if (high < 0 || low < 0) return boost::none;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
    return boost::none;
  }
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start && path[start] == '.') return boost::none;
    start = end + 1;
  }
  if (path.back() == '/') path += "index.html";
  return path;
}

// The host part of a Host header or of an origin's authority, without the port.
std::string hostName(const std::string& authority) {
  if (!authority.empty() && authority[0] == '[')
    return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool isLoopbackName(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  beast::error_code ec;
  const auto address = net::ip::make_address_v4(host, ec);
  return !ec && address.is_loopback();
}

// Why a POST is refused as a cross-site request, or empty. Browsers send Origin with every
// cross-origin POST, so a page of another site is refused whatever its content type; and on
// a loopback server a Host other than a loopback name is a page whose own name was made to
// point here (DNS rebinding). Clients outside a browser send neither and are unaffected.
std::string crossSiteRefusal(const http::request<http::string_body>& request, bool loopback) {
  const std::string host = lower(std::string(request[http::field::host]));
  if (loopback && !host.empty() && !isLoopbackName(hostName(host))) {
    return "refused: Host '" + host + "' is not this machine";
  }
  const std::string origin = lower(std::string(request[http::field::origin]));
  if (origin.empty()) return std::string();
  const auto scheme = origin.find("://");
  if (scheme == std::string::npos || origin.substr(scheme + 3) != host) {
    return "refused: a request from origin '" + origin + "'";
  }
  return std::string();
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string hostPort(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address().to_string();
  const auto host = endpoint.address().is_v6() ? "[" + address + "]" : address;
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

struct XmlRpcHttpServer::Impl {
  ServerOptions options;
  std::string url;
  std::string address;
  bool loopback = false;
  int port = 0;
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*ioc);
  std::unique_ptr<net::steady_timer> accept_retry = std::make_unique<net::steady_timer>(*ioc);
  std::vector<std::thread> threads;
  std::atomic<std::size_t> connections{0};
  bool serving = false;
  bool stopped = false;

  void accept();
  http::response<http::string_body> answer(const http::request<http::string_body>& request,
                                           boost::optional<http::response<http::file_body>>* file);
  http::response<http::string_body> serveFile(
      const http::request<http::string_body>& request,
      boost::optional<http::response<http::file_body>>* file);
};

namespace {

using Response = http::response<http::string_body>;

Response textResponse(http::status status, unsigned version, const std::string& text) {
  Response response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = text + "\n";
  response.prepare_payload();
  return response;
}

// One client connection. Every step runs on the connection's strand and is bounded by the
// one timer: idle between requests, reading a request, writing an answer, draining after
// an error answer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, XmlRpcHttpServer::Impl& server)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {
    ++server_.connections;
  }
  ~Connection() { --server_.connections; }

  /// Begins on the connection's strand, which every later step runs on too.
  void start(bool over_capacity) {
    net::dispatch(socket_.get_executor(),
                  [self = shared_from_this(), over_capacity] { self->begin(over_capacity); });
  }

 private:
  void begin(bool over_capacity) {
    if (over_capacity) {
      send(textResponse(http::status::service_unavailable, 11,
                        "too many connections; try again shortly"),
           false);
      return;
    }
    awaitRequest();
  }

  enum class Phase { IDLE, READING, WRITING, DRAINING };

  const ServerLimits& limits() const { return server_.options.limits; }

  void arm(Phase phase, std::chrono::milliseconds timeout) {
    phase_ = phase;
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->onTimer();
    });
  }

  void onTimer() {
    // A re-arm that raced the expiry leaves the timer in the future.
    if (timer_.expiry() > net::steady_timer::clock_type::now()) return;
    if (phase_ == Phase::READING) {
      timed_out_ = true;
      beast::error_code ignored;
      socket_.cancel(ignored);  // the read ends with operation_aborted and answers 408
      return;
    }
    close();
  }

  void awaitRequest() {
    arm(Phase::IDLE, limits().idle_timeout);
    if (buffer_.size() > 0) {
      readRequest();
      return;
    }
    // The first bytes of the next request end the idle phase.
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readRequest();
                            });
  }

  void readRequest() {
    if (!socket_.is_open()) return;
    arm(Phase::READING, limits().request_timeout);
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits().max_header, UINT32_MAX)));
    parser_->body_limit(limits().max_body);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || self->timed_out_) return self->onRead(ec);
                              self->readBody();
                            });
  }

  void readBody() {
    const auto& request = parser_->get();
    const auto expect = request[http::field::expect];
    const auto body = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    };
    // A client that waits for leave to send its body (curl does, for larger bodies) gets it
    // at once; one that is refused for its header already got its answer.
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
      static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(CONTINUE, sizeof CONTINUE - 1),
                       [self = shared_from_this(), body](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         http::async_read(self->socket_, self->buffer_, *self->parser_, body);
                       });
      return;
    }
    http::async_read(socket_, buffer_, *parser_, body);
  }

  void onRead(beast::error_code ec) {
    const unsigned version = parser_->is_header_done() ? parser_->get().version() : 11;
    if (timed_out_) {
      return send(textResponse(http::status::request_timeout, version,
                               "the request did not arrive in time"),
                  false);
    }
    if (ec == http::error::body_limit) {
      return send(
          textResponse(http::status::payload_too_large, version,
                       "request body larger than " + std::to_string(limits().max_body) + " bytes"),
          false);
    }
    if (ec == http::error::header_limit) {
      return send(textResponse(http::status::request_header_fields_too_large, version,
                               "request header larger than " + std::to_string(limits().max_header) +
                                   " bytes"),
                  false);
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return send(textResponse(http::status::bad_request, version,
                               "malformed HTTP request: " + ec.message()),
                  false);
    }
    if (ec) return close();  // the client went away

    const auto& request = parser_->get();
    boost::optional<http::response<http::file_body>> file;
    Response response = server_.answer(request, &file);
    const bool keep_alive = request.keep_alive();
    if (file) {
      file->keep_alive(keep_alive);
      return send(std::move(*file), keep_alive);
    }
    response.keep_alive(keep_alive);
    send(std::move(response), keep_alive);
  }

  template <class Message>
  void send(Message&& message, bool keep_alive) {
    arm(Phase::WRITING, limits().write_timeout);
    auto held = std::make_shared<std::decay_t<Message>>(std::forward<Message>(message));
    if (!keep_alive) held->keep_alive(false);
    http::async_write(
        socket_, *held,
        [self = shared_from_this(), held, keep_alive](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          if (keep_alive) return self->awaitRequest();
          self->drain();
        });
  }

  // Reads and drops what the client still sends, so closing with unread data does not
  // reset the connection before the client has read the answer.
  void drain() {
    if (phase_ != Phase::DRAINING) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      arm(Phase::DRAINING, limits().linger_timeout);
    }
    socket_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  XmlRpcHttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::IDLE;
  bool timed_out_ = false;
  char scratch_[4096];
};

}  // namespace

void XmlRpcHttpServer::Impl::accept() {
  acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, for example: try again shortly instead of spinning.
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](beast::error_code wait) {
        if (!wait) accept();
      });
      return;
    }
    const bool over = connections.load() >= options.limits.max_connections;
    std::make_shared<Connection>(std::move(socket), *this)->start(over);
    accept();
  });
}

namespace {

Response generatedResponse(const GeneratedResource& resource, unsigned version) {
  Response response{http::status::ok, version};
  try {
    response.body() = resource.body();
  } catch (const std::exception& e) {
    return textResponse(http::status::internal_server_error, version, e.what());
  }
  response.set(http::field::content_type, resource.content_type);
  response.set(http::field::cache_control, "no-store");
  response.prepare_payload();
  return response;
}

}  // namespace

Response XmlRpcHttpServer::Impl::answer(const http::request<http::string_body>& request,
                                        boost::optional<http::response<http::file_body>>* file) {
  const unsigned version = request.version();
  const auto target = request.target();
  const beast::string_view path = target.substr(0, target.find_first_of("?#"));
  if (request.method() == http::verb::post) {
    if (path != "/RPC2") return textResponse(http::status::not_found, version, "no such resource");
    // A call switches outputs: a web page of another site must not make one through the
    // user's browser.
    const std::string refusal = crossSiteRefusal(request, loopback);
    if (!refusal.empty()) return textResponse(http::status::forbidden, version, refusal);
    Response response{http::status::ok, version};
    response.set(http::field::content_type, "text/xml; charset=utf-8");
    response.body() = answerXmlRpc(request.body(), options.limits.max_depth);
    response.prepare_payload();
    return response;
  }
  if (request.method() == http::verb::get) {
    if (path == "/RPC2") {
      Response response =
          textResponse(http::status::method_not_allowed, version, "XML-RPC takes POST");
      response.set(http::field::allow, "POST");
      return response;
    }
    const auto generated = options.generated.find(std::string(path));
    if (generated != options.generated.end()) return generatedResponse(generated->second, version);
    return serveFile(request, file);
  }
  Response response =
      textResponse(http::status::method_not_allowed, version, "only GET and POST are served");
  response.set(http::field::allow, "GET, POST");
  return response;
}

Response XmlRpcHttpServer::Impl::serveFile(const http::request<http::string_body>& request,
                                           boost::optional<http::response<http::file_body>>* file) {
  const unsigned version = request.version();
  if (options.web_root.empty()) {
    return textResponse(http::status::not_found, version,
                        "no web page is served here (tolvan-sim run --web-root DIR)");
  }
  const auto path = safePath(request.target());
  if (!path) return textResponse(http::status::not_found, version, "no such file");
  const auto dot = path->rfind('.');
  const auto type = contentTypes().find(dot == std::string::npos ? "" : lower(path->substr(dot)));
  const std::string full = realPath(options.web_root + *path);
  struct stat info {};
  // The resolved path must still lie under the root: a symbolic link may point elsewhere.
  if (type == contentTypes().end() ||
      full.compare(0, options.web_root.size() + 1, options.web_root + "/") != 0 ||
      ::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return textResponse(http::status::not_found, version, "no such file");
  }
  http::file_body::value_type body;
  beast::error_code ec;
  body.open(full.c_str(), beast::file_mode::scan, ec);
  if (ec) return textResponse(http::status::not_found, version, "no such file");
  file->emplace(std::piecewise_construct, std::make_tuple(std::move(body)),
                std::make_tuple(http::status::ok, version));
  (*file)->set(http::field::content_type, type->second);
  (*file)->set(http::field::cache_control, "no-cache");
  (*file)->set("X-Content-Type-Options", "nosniff");
  if (type->second.rfind("text/html", 0) == 0) {
    // The page runs only its own files and is never framed by another site's page.
    (*file)->set("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                 "base-uri 'none'; form-action 'none'");
    (*file)->set("X-Frame-Options", "DENY");
  }
  (*file)->prepare_payload();
  return Response{};
}

std::unique_ptr<XmlRpcHttpServer> XmlRpcHttpServer::listen(const ServerOptions& options) {
  if (options.port < 0 || options.port > 65535) {
    throw ListenError("port out of range: " + std::to_string(options.port));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!options.web_root.empty()) impl->options.web_root = realPath(options.web_root);

  // Applies to every xmlrpc-c parse in this process; the server checks first anyway.
  xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, options.limits.max_depth);
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, options.limits.max_body);

  const std::string where = options.address + ":" + std::to_string(options.port);
  tcp::resolver resolver(*impl->ioc);
  beast::error_code ec;
  auto results = resolver.resolve(options.address, std::to_string(options.port),
                                  tcp::resolver::numeric_service, ec);
  if (ec) throw ListenError("cannot resolve '" + options.address + "': " + ec.message());
  // IPv4 first, so "localhost" binds 127.0.0.1 wherever both families resolve.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [](const tcp::endpoint& a, const tcp::endpoint& b) {
                     return a.address().is_v4() && !b.address().is_v4();
                   });
  std::string failure = "no address";
  for (const auto& endpoint : endpoints) {
    auto& acceptor = *impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // Listening here already queues clients that connect before serve() runs.
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) {
      // Programs this process starts must not inherit the port.
      ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
      break;
    }
    failure = ec.message();
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (!impl->acceptor->is_open()) throw ListenError("cannot listen on " + where + ": " + failure);
  const tcp::endpoint bound = impl->acceptor->local_endpoint(ec);
  if (ec) throw ListenError("cannot listen on " + where + ": " + ec.message());
  impl->port = bound.port();
  impl->address = bound.address().to_string();
  impl->loopback =
      bound.address().is_loopback() ||
      (bound.address().is_v6() && bound.address().to_v6().is_v4_mapped() &&
       net::ip::make_address_v4(net::ip::v4_mapped, bound.address().to_v6()).is_loopback());
  impl->url = "http://" + hostPort(bound) + "/RPC2";
  return std::unique_ptr<XmlRpcHttpServer>(new XmlRpcHttpServer(std::move(impl)));
}

std::unique_ptr<XmlRpcHttpServer> XmlRpcHttpServer::start(const std::string& address, int port,
                                                          std::string* error) {
  try {
    ServerOptions options;
    options.address = address;
    options.port = port;
    auto server = listen(options);
    server->serve();
    return server;
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

XmlRpcHttpServer::XmlRpcHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XmlRpcHttpServer::~XmlRpcHttpServer() { stop(); }

void XmlRpcHttpServer::serve() {
  if (impl_->serving || impl_->stopped) return;
  impl_->serving = true;
  impl_->accept();
  const unsigned count = std::max(1u, impl_->options.limits.threads);
  for (unsigned i = 0; i < count; ++i) {
    impl_->threads.emplace_back([ioc = impl_->ioc.get()] { ioc->run(); });
  }
}

const std::string& XmlRpcHttpServer::url() const { return impl_->url; }

int XmlRpcHttpServer::port() const { return impl_->port; }

const std::string& XmlRpcHttpServer::address() const { return impl_->address; }

bool XmlRpcHttpServer::loopback() const { return impl_->loopback; }

const std::string& XmlRpcHttpServer::webRoot() const { return impl_->options.web_root; }

void XmlRpcHttpServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
  impl_->acceptor.reset();
  impl_->accept_retry.reset();
  // Destroying the context destroys every connection still waiting, closing its socket.
  impl_->ioc.reset();
}

}  // namespace tolvan_sim
