/*
 * Runs an Abyss HTTP server on a thread of its own and sends each request down one of two paths.
 * serveRequest() passes /RPC2 to serveXmlRpc(), where the xmlrpc-c registry parses the body and
 * hands the call to RegistryBridge; that converts the parameters, dispatches to the tq3_xmlrpc
 * registry and converts the result back. Any other path goes to webResponse(). start() launches
 * the thread last, once socket, server and handler are ready; stop() must end it before Impl is
 * destroyed, since the thread uses Impl's members.
 */
#include "xmlrpc_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include <xmlrpc-c/abyss.h>
#include <xmlrpc-c/registry.hpp>

#include "web_files.h"

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Value;

// Calls beyond this wait in the listen queue; keeps a burst of clients from starting an
// unbounded number of threads.
constexpr unsigned MAX_CONNECTIONS = 16;
// Seconds a connection may take to send its request, so a stalled client cannot keep the
// server from stopping for long.
constexpr unsigned REQUEST_TIMEOUT_S = 10;

// The registry's default method: no method is registered by name here, so every call it accepts
// lands in execute(). Exceptions become XML-RPC faults whose codes tell an unknown method, a bad
// parameter and a failure inside a method apart.
class RegistryBridge : public xmlrpc_c::defaultMethod {
 public:
  void execute(const std::string& name, const xmlrpc_c::paramList& params,
               xmlrpc_c::value* result) override {
    try {
      std::vector<Value> values;
      values.reserve(params.size());
      for (unsigned i = 0; i < params.size(); ++i) values.push_back(fromXmlrpc(params[i]));
      *result =
          toXmlrpc(tq3_xmlrpc::Registry::instance().dispatch(name, tq3_xmlrpc::Params(values)));
    } catch (const xmlrpc_c::fault&) {
      // xmlrpc_c::fault is itself a std::exception, so without this clause the handler below would
      // replace its code with CODE_INTERNAL.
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
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Abyss hands out its error texts from malloc.
void freeAbyssText(const char* text) { std::free(const_cast<char*>(text)); }

const char* methodName(TMethod method) {
  switch (method) {
    case m_get:
      return "GET";
    case m_post:
      return "POST";
    case m_head:
      return "HEAD";
    case m_put:
      return "PUT";
    case m_delete:
      return "DELETE";
    case m_trace:
      return "TRACE";
    case m_options:
      return "OPTIONS";
    default:
      return "UNKNOWN";
  }
}

// Abyss sends the status line and header fields when ResponseWriteStart() runs, so everything that
// belongs in the header must be set before it. The content type has its own setter and is
// therefore not expected in `headers`.
void respond(TSession* session, int status, const std::string& content_type,
             const std::vector<std::pair<std::string, std::string>>& headers,
             const std::string& body) {
  ResponseStatus(session, static_cast<xmlrpc_uint16_t>(status));
  ResponseContentType(session, content_type.c_str());
  for (const auto& header : headers) {
    ResponseAddField(session, header.first.c_str(), header.second.c_str());
  }
  ResponseContentLength(session, body.size());
  ResponseWriteStart(session);
  ResponseWriteBody(session, body.data(), static_cast<xmlrpc_uint32_t>(body.size()));
  ResponseWriteEnd(session);
}

void respondText(TSession* session, int status, const std::string& text,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  respond(session, status, "text/plain; charset=utf-8", headers, text + "\n");
}

// Reads a body of exactly `length` bytes; false when the client stops sending first (the
// server's request time-out bounds the wait).
bool readBody(TSession* session, std::size_t length, std::string* body) {
  // The caller has already held `length` to the XML size limit, which bounds this reservation. A
  // length of 0 skips the loop and succeeds with an empty body.
  body->reserve(length);
  while (body->size() < length) {
    if (SessionReadDataAvail(session) == 0 && !SessionRefillBuffer(session)) return false;
    const char* data = nullptr;
    std::size_t got = 0;
    // Asks for no more than is still missing, so the body never grows past `length`: with 1000
    // bytes wanted and 600 held, at most 400 are taken.
    SessionGetReadData(session, length - body->size(), &data, &got);
    if (got == 0 && !SessionRefillBuffer(session)) return false;
    body->append(data, got);
  }
  return true;
}

bool isXmlContentType(const char* type) {
  if (type == nullptr) return false;
  for (const char* xml : {"text/xml", "application/xml"}) {
    const std::size_t n = std::strlen(xml);
    // The character after the match must end the type: "text/xml; charset=utf-8" passes on its
    // ';', while "text/xmlx" does not. Reading type[n] stays in bounds because the first n
    // characters matched.
    if (strncasecmp(type, xml, n) == 0 && (type[n] == '\0' || type[n] == ';' || type[n] == ' ')) {
      return true;
    }
  }
  return false;
}

// POST /RPC2: what xmlrpc-c's own Abyss handler checks, then the registry. (That handler,
// set up on a server of our own, sends answers whose first bytes are overwritten.)
void serveXmlRpc(const xmlrpc_c::registry& registry, TSession* session,
                 const TRequestInfo& request) {
  if (request.method != m_post) {
    respondText(session, 405, "XML-RPC takes POST only", {{"Allow", "POST"}});
    return;
  }
  // Only an XML body: another site's page in the user's browser can send text/plain, a
  // form or no type at all to this address unasked, but not XML without a preflight, whose
  // permission this server never gives.
  if (!isXmlContentType(RequestHeaderValue(session, "content-type"))) {
    respondText(session, 400, "the body must be text/xml");
    return;
  }
  const char* length_text = RequestHeaderValue(session, "content-length");
  if (length_text == nullptr) {
    respondText(session, 411, "Content-Length required");
    return;
  }
  char* end = nullptr;
  // strtoull() reports overflow through errno and does not clear it on success, so a stale value
  // would look like an error.
  errno = 0;
  const unsigned long long length = std::strtoull(length_text, &end, 10);
  // Refuses an overflow, a text with no digits, and trailing characters as in "12x". The minus
  // sign needs its own test, since strtoull() accepts "-1" and returns it wrapped to the largest
  // value.
  if (errno != 0 || end == length_text || *end != '\0' || length_text[0] == '-') {
    respondText(session, 400, "bad Content-Length");
    return;
  }
  // Tested before the body is read, so an oversized call is never buffered here; it also keeps the
  // value small enough for the cast to size_t.
  if (length > xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID)) {
    respondText(session, 413, "XML-RPC call too large");
    return;
  }
  std::string body;
  if (!readBody(session, static_cast<std::size_t>(length), &body)) {
    respondText(session, 400, "the body ended early");
    return;
  }
  std::string answer;
  try {
    // A fault raised by a method does not throw here: the registry encodes it in `answer`, which
    // goes out with status 200 like any result.
    registry.processCall(body, &answer);
  } catch (const std::exception& e) {
    respondText(session, 500, std::string("XML-RPC processing failed: ") + e.what());
    return;
  }
  respond(session, 200, "text/xml", {}, answer);
}

struct Handlers {
  const xmlrpc_c::registry* registry;
  std::string web_root;
};

// Every request: /RPC2 is XML-RPC, anything else the page's files.
void serveRequest(void* user_data, TSession* session, abyss_bool* handled) {
  const auto& handlers = *static_cast<const Handlers*>(user_data);
  const TRequestInfo* request = nullptr;
  SessionGetRequestInfo(session, &request);
  const std::string path = request->uri != nullptr ? request->uri : "";
  *handled = true;
  if (path == "/RPC2") {
    serveXmlRpc(*handlers.registry, session, *request);
    return;
  }
  const WebResponse response = webResponse(handlers.web_root, methodName(request->method), path);
  std::string type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : response.headers) {
    if (header.first == "Content-Type") {
      type = header.second;
    } else {
      headers.push_back(header);
    }
  }
  respond(session, response.status, type, headers, response.body);
}

}  // namespace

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
      // Reached by types such as dateTime and base64. RegistryBridge turns the exception into a
      // CODE_TYPE fault, so one such value anywhere in the parameters, however deeply nested,
      // fails the whole call before dispatch.
      throw tq3_xmlrpc::ParamError("unsupported XML-RPC value type");
  }
}

// The way back for results, recursing like fromXmlrpc(). The switch has no default, so a compiler
// that warns about missing enumerators points here when a type is added to Value.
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

// Everything the running server uses, held at one fixed heap address: Abyss is given pointers to
// `server` and `handlers`, and `handlers` points to `registry`. The flags record how far start()
// got, so the destructor releases just what was acquired.
struct XmlRpcHttpServer::Impl {
  int fd = -1;
  int port = 0;
  std::string url;
  xmlrpc_c::registry registry;
  Handlers handlers;
  bool abyss_initialized = false;
  TChanSwitch* channel_switch = nullptr;
  bool server_created = false;
  TServer server{};
  std::thread thread;
  bool stopped = false;

  // Releases in the reverse order of start(). The thread must already be joined: ServerRun() uses
  // the server freed here, and destroying a joinable std::thread ends the program.
  ~Impl() {
    if (server_created) ServerFree(&server);
    if (channel_switch != nullptr) ChanSwitchDestroy(channel_switch);
    if (abyss_initialized) AbyssTerm();
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<XmlRpcHttpServer> XmlRpcHttpServer::start(const std::string& address, int port,
                                                          std::string* error,
                                                          const std::string& web_root) {
  if (port < 0 || port > 65535) {
    *error = "port out of range: " + std::to_string(port);
    return nullptr;
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    *error = "not a numeric IPv4 or IPv6 address: '" + address + "'";
    return nullptr;
  }

  // From here on an early return drops `impl`, whose destructor undoes the steps done so far, so
  // no failure path needs its own cleanup.
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) {
    *error = errnoText("socket");
    return nullptr;
  }
  const int yes = 1;
  ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    *error = errnoText(("bind " + address + ":" + std::to_string(port)).c_str());
    return nullptr;
  }
  // Listening here already queues clients that connect before the server thread runs.
  if (::listen(impl->fd, static_cast<int>(MAX_CONNECTIONS)) != 0) {
    *error = errnoText("listen");
    return nullptr;
  }
  // Port 0 makes the kernel pick a free one, so the real port is read back from the socket rather
  // than taken from the argument.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    *error = errnoText("getsockname");
    return nullptr;
  }
  impl->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  // An IPv6 address needs brackets in a URL to keep its colons apart from the one before the port.
  const std::string host = family == AF_INET ? address : "[" + address + "]";
  impl->url = "http://" + host + ":" + std::to_string(impl->port) + "/RPC2";

  impl->handlers.registry = &impl->registry;
  impl->handlers.web_root = web_root;
  // Abyss itself rather than xmlrpc-c's serverAbyss, whose server takes no handler of its
  // own: the page's files are served next to /RPC2, by one handler for every request.
  const char* abyss_error = nullptr;
  AbyssInit(&abyss_error);
  if (abyss_error != nullptr) {
    *error = std::string("HTTP server: ") + abyss_error;
    freeAbyssText(abyss_error);
    return nullptr;
  }
  impl->abyss_initialized = true;
  ChanSwitchUnixCreateFd(impl->fd, &impl->channel_switch, &abyss_error);
  // Both calls report through abyss_error, so the second runs only if the first left it null, and
  // one check below covers both.
  if (abyss_error == nullptr) ServerCreateSwitch(&impl->server, impl->channel_switch, &abyss_error);
  if (abyss_error != nullptr) {
    *error = std::string("HTTP server: ") + abyss_error;
    freeAbyssText(abyss_error);
    return nullptr;
  }
  impl->server_created = true;
  ServerSetMaxConn(&impl->server, MAX_CONNECTIONS);
  ServerSetTimeout(&impl->server, REQUEST_TIMEOUT_S);
  ServerSetAdvertise(&impl->server, false);
  try {
    // The smart pointer takes ownership of the bridge. This has to be done before the thread
    // starts, as calls read the registry from then on.
    impl->registry.setDefaultMethod(xmlrpc_c::defaultMethodPtr(new RegistryBridge));
  } catch (const std::exception& e) {
    *error = std::string("XML-RPC server: ") + e.what();
    return nullptr;
  }
  ServerReqHandler3 handler{};
  handler.handleReq = serveRequest;
  handler.userdata = &impl->handlers;
  abyss_bool added = false;
  ServerAddHandler3(&impl->server, &handler, &added);
  if (!added) {
    *error = "HTTP server: cannot add the request handler";
    return nullptr;
  }
  ServerInit2(&impl->server, &abyss_error);
  if (abyss_error != nullptr) {
    *error = std::string("HTTP server: ") + abyss_error;
    freeAbyssText(abyss_error);
    return nullptr;
  }
  // The thread gets a plain pointer because `impl` is moved away below; moving the unique_ptr
  // leaves the Impl, and so the server, where it is.
  TServer* server = &impl->server;
  impl->thread = std::thread([server] { ServerRun(server); });
  return std::unique_ptr<XmlRpcHttpServer>(new XmlRpcHttpServer(std::move(impl)));
}

XmlRpcHttpServer::XmlRpcHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XmlRpcHttpServer::~XmlRpcHttpServer() { stop(); }

const std::string& XmlRpcHttpServer::url() const { return impl_->url; }

std::string XmlRpcHttpServer::pageUrl() const {
  return impl_->url.substr(0, impl_->url.size() - std::string("RPC2").size());
}

int XmlRpcHttpServer::port() const { return impl_->port; }

void XmlRpcHttpServer::stop() {
  // A second call, such as the destructor's after an explicit stop(), returns at once. The flag is
  // a plain bool, so calls must not overlap.
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Makes ServerRun() return; the join then waits until it has, after which Impl can be destroyed.
  ServerTerminate(&impl_->server);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tolvan_sim
