#include "transport/xmlrpc_http.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "tolvan_support/write_all.h"
#include "tolvan_wire/http_common.h"
#include "tolvan_wire/xmlrpc_codec.h"
#include "transport/cross_site.h"
#include "transport/http_connection.h"
#include "transport/static_files.h"

namespace tolvan_sim {

// One io_context per serving thread, each connection on one of them for its whole life: a
// request's steps (readiness, header, body, answer, write) then run on the thread that
// took it from the socket, and waking another thread for each step costs more than the
// step. New connections go to the contexts in turn. One thread runs each context, so a
// connection's handlers run one at a time without a strand.
struct XmlRpcHttpServer::Impl : ConnectionHost {
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  explicit Impl(const ServerOptions& server_options)
      : ConnectionHost(server_options.limits), options(server_options) {
    const unsigned count = std::max(1u, limits().threads);
    for (unsigned i = 0; i < count; ++i) {
      // One thread runs each: the hint spares the context the locking a shared one needs.
      contexts.push_back(std::make_unique<net::io_context>(1));
      // A context whose connections are all gone still waits for new ones.
      working.push_back(net::make_work_guard(*contexts.back()));
    }
    // A context makes its descriptors (epoll, an eventfd, a timerfd) with its first socket
    // or timer: made now, so that running out of descriptors later cannot fail a handler.
    for (const auto& context : contexts) net::steady_timer{*context};
    acceptor = std::make_unique<tcp::acceptor>(*contexts.front());
    accept_retry = std::make_unique<net::steady_timer>(*contexts.front());
  }
  ~Impl() override {
    if (spare_descriptor >= 0) ::close(spare_descriptor);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const ServerOptions options;
  std::string web_root;
  ListenPoint point;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<WorkGuard> working;
  // Both on the first context; the accept handler alone touches next_context.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_retry;
  std::size_t next_context = 0;
  tcp::endpoint accepted_peer;
  std::vector<std::thread> threads;
  bool serving = false;
  bool stopped = false;
  // Held for the moment descriptors run out: closed, it lets one waiting client be told.
  int spare_descriptor = -1;

  void accept();
  void outOfDescriptors();
  Response answer(const Request& request, boost::optional<FileResponse>* file) override;
  boost::optional<Response> refuseHeader(const Request& header) override;
};

namespace {

// Descriptors kept free for the rest of the process (the lock, records, files it opens).
constexpr std::size_t SPARE_DESCRIPTORS = 4;
// Fewer connections than this is no server.
constexpr std::size_t MIN_CONNECTIONS = 4;
// What a serving thread's context holds: epoll, an eventfd and a timerfd.
constexpr std::size_t PER_THREAD = 3;
// Beside the threads: the listening socket and the spare, those kept free, the fewest
// connections.
constexpr std::size_t FIXED_DESCRIPTORS = 2 + SPARE_DESCRIPTORS + MIN_CONNECTIONS;

std::size_t descriptorsInUse() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own DIR
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own
}

// How many more descriptors the process may open; a large number when unlimited.
std::size_t descriptorsLeft() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX / 2;
  }
  const std::size_t used = descriptorsInUse();
  return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur) - used : 0;
}

std::string descriptorShortage(std::size_t left, std::size_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return "cannot serve XML-RPC: too few file descriptors (RLIMIT_NOFILE " +
         std::to_string(limit.rlim_cur) + ", " + std::to_string(left) + " left; the server needs " +
         std::to_string(needed) + ")";
}

}  // namespace

void XmlRpcHttpServer::Impl::accept() {
  net::io_context& home = *contexts[next_context];
  // The peer's address comes with the accept, so no call asks for it again.
  acceptor->async_accept(home.get_executor(), accepted_peer,
                         [this](beast::error_code ec, tcp::socket socket) {
                           if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
                           if (ec == net::error::no_descriptors || ec.value() == ENFILE)
                             outOfDescriptors();
                           if (ec) {
                             // Try again shortly instead of spinning.
                             accept_retry->expires_after(std::chrono::milliseconds(100));
                             accept_retry->async_wait([this](beast::error_code wait) {
                               if (!wait) accept();
                             });
                             return;
                           }
                           next_context = (next_context + 1) % contexts.size();
                           admitConnection(std::move(socket), accepted_peer.address(), *this);
                           accept();
                         });
}

// Out of descriptors with clients waiting: an idle connection goes to make room, and the
// oldest waiting client is answered 503 on the spare descriptor, so none waits unanswered
// and the serving goes on.
void XmlRpcHttpServer::Impl::outOfDescriptors() {
  Admission::Victim idle = admission().takeIdle();
  if (idle.connection) {
    // The connection closes on its own thread; the retry finds its descriptor free.
    evictConnection(idle);
    return;
  }
  if (spare_descriptor < 0) return;
  ::close(spare_descriptor);
  spare_descriptor = -1;
  const int fd =
      ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    // What the client sent is read first: closing with unread bytes would reset the
    // connection before it reads the answer.
    char scratch[4096];
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    static const char REFUSAL[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 40\r\nConnection: close\r\n\r\n"
        "too many connections; try again shortly\n";
    if (::send(fd, REFUSAL, sizeof REFUSAL - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      // A client that went away already needs no answer.
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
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

Response XmlRpcHttpServer::Impl::answer(const Request& request,
                                        boost::optional<FileResponse>* file) {
  const unsigned version = request.version();
  const auto target = request.target();
  const beast::string_view path = target.substr(0, target.find_first_of("?#"));
  if (request.method() == http::verb::post) {
    if (path != "/RPC2") return textResponse(http::status::not_found, version, "no such resource");
    // refuseHeader() did the cross-site check.
    Response response{http::status::ok, version};
    response.set(http::field::content_type, "text/xml; charset=utf-8");
    response.body() = answerXmlRpc(request.body(), limits().max_depth);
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
    return serveStaticFile(request, web_root, file);
  }
  Response response =
      textResponse(http::status::method_not_allowed, version, "only GET and POST are served");
  response.set(http::field::allow, "GET, POST");
  // An answer to HEAD has no body, whatever its status.
  if (request.method() == http::verb::head) {
    response.body().clear();
    response.prepare_payload();
  }
  return response;
}

namespace {

// The header fields the checks before the body read, found in one walk over the fields
// (the first of each, as a lookup by name finds it) instead of a lookup for each.
struct CheckedFields {
  std::size_t hosts = 0;
  beast::string_view host;
  beast::string_view origin;
  boost::optional<beast::string_view> coding;
};

CheckedFields checkedFields(const Request& header) {
  CheckedFields seen;
  bool origin_seen = false;
  for (const auto& field : header) {
    switch (field.name()) {
      case http::field::host:
        if (seen.hosts++ == 0) seen.host = field.value();
        break;
      case http::field::origin:
        if (!origin_seen) seen.origin = field.value();
        origin_seen = true;
        break;
      case http::field::content_encoding:
        if (!seen.coding) seen.coding = field.value();
        break;
      default:
        break;
    }
  }
  return seen;
}

}  // namespace

boost::optional<Response> XmlRpcHttpServer::Impl::refuseHeader(const Request& header) {
  const unsigned version = header.version();
  const CheckedFields fields = checkedFields(header);
  // HTTP/1.1 asks for 400 on a request without Host or with more than one.
  if (version >= 11 && fields.hosts != 1) {
    return textResponse(http::status::bad_request, version,
                        fields.hosts == 0 ? "no Host header" : "more than one Host header");
  }
  if (fields.coding && !beast::iequals(*fields.coding, "identity")) {
    Response response = textResponse(http::status::unsupported_media_type, version,
                                     "content coding not accepted (only identity is)");
    response.set(http::field::accept_encoding, "identity");
    return response;
  }
  if (header.method() == http::verb::post) {
    const auto target = header.target();
    if (target.substr(0, target.find_first_of("?#")) == "/RPC2") {
      // A call switches outputs: a web page of another site must not make one through the
      // user's browser. Checked before the body is read or a 100 Continue invites it.
      const std::string refusal = crossSiteRefusal(fields.host, fields.origin, point.loopback);
      if (!refusal.empty()) return textResponse(http::status::forbidden, version, refusal);
    }
  }
  return boost::none;
}

std::unique_ptr<XmlRpcHttpServer> XmlRpcHttpServer::listen(const ServerOptions& options) {
  // Said before anything fails for the want of one. Short of descriptors, fewer threads
  // serve, down to one.
  const std::size_t needed = FIXED_DESCRIPTORS + PER_THREAD;
  const std::size_t left_at_start = descriptorsLeft();
  if (left_at_start < needed) throw std::runtime_error(descriptorShortage(left_at_start, needed));
  ServerOptions fitted = options;
  fitted.limits.threads = static_cast<unsigned>(std::min<std::size_t>(
      std::max(1u, options.limits.threads), (left_at_start - FIXED_DESCRIPTORS) / PER_THREAD));
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(fitted);
  } catch (const boost::system::system_error& e) {
    if (e.code().value() != EMFILE && e.code().value() != ENFILE) throw;
    throw std::runtime_error(descriptorShortage(descriptorsLeft(), needed));
  }
  if (!options.web_root.empty()) impl->web_root = realPath(options.web_root);
  impl->point = listenOn(*impl->acceptor, options.address, options.port);
  impl->spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::size_t left = descriptorsLeft();
  if (impl->spare_descriptor < 0 || left < SPARE_DESCRIPTORS + MIN_CONNECTIONS) {
    throw std::runtime_error(descriptorShortage(left, SPARE_DESCRIPTORS + MIN_CONNECTIONS));
  }
  return std::unique_ptr<XmlRpcHttpServer>(new XmlRpcHttpServer(std::move(impl)));
}

XmlRpcHttpServer::XmlRpcHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XmlRpcHttpServer::~XmlRpcHttpServer() { stop(); }

void XmlRpcHttpServer::serve() {
  if (impl_->serving || impl_->stopped) return;
  impl_->serving = true;
  // As many connections as the descriptors left allow, some kept for the rest of the process.
  const std::size_t left = descriptorsLeft();
  impl_->admission().capAt(left > SPARE_DESCRIPTORS + MIN_CONNECTIONS ? left - SPARE_DESCRIPTORS
                                                                      : MIN_CONNECTIONS);
  impl_->accept();
  for (const auto& context : impl_->contexts) {
    impl_->threads.emplace_back([ioc = context.get()] {
      // A handler that throws (out of memory) ends that one step, not the process.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          // One write, so the line is never split by another thread's.
          const std::string line =
              std::string("xmlrpc: a connection step failed: ") + e.what() + "\n";
          if (!tolvan_support::writeAll(STDERR_FILENO, line)) {
            // Standard error is gone: nothing to tell.
          }
        }
      }
    });
  }
}

const std::string& XmlRpcHttpServer::url() const { return impl_->point.url; }

int XmlRpcHttpServer::port() const { return impl_->point.port; }

const std::string& XmlRpcHttpServer::address() const { return impl_->point.address; }

bool XmlRpcHttpServer::loopback() const { return impl_->point.loopback; }

const std::string& XmlRpcHttpServer::webRoot() const { return impl_->web_root; }

void XmlRpcHttpServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  for (const auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
  impl_->acceptor.reset();
  impl_->accept_retry.reset();
  impl_->working.clear();
  // Destroying a context destroys every connection still waiting on it, closing its socket.
  impl_->contexts.clear();
}

}  // namespace tolvan_sim
