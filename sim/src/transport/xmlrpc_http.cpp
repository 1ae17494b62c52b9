#include "transport/xmlrpc_http.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "transport/cross_site.h"
#include "transport/http_common.h"
#include "transport/http_connection.h"
#include "transport/static_files.h"
#include "transport/xmlrpc_codec.h"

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
    acceptor = std::make_unique<tcp::acceptor>(*contexts.front());
    accept_retry = std::make_unique<net::steady_timer>(*contexts.front());
  }

  const ServerOptions options;
  std::string web_root;
  ListenPoint point;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<WorkGuard> working;
  // Both on the first context; the accept handler alone touches next_context.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_retry;
  std::size_t next_context = 0;
  std::vector<std::thread> threads;
  bool serving = false;
  bool stopped = false;

  void accept();
  Response answer(const Request& request, boost::optional<FileResponse>* file) override;
};

void XmlRpcHttpServer::Impl::accept() {
  net::io_context& home = *contexts[next_context];
  acceptor->async_accept(home.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, for example: try again shortly instead of spinning.
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](beast::error_code wait) {
        if (!wait) accept();
      });
      return;
    }
    next_context = (next_context + 1) % contexts.size();
    admitConnection(std::move(socket), *this);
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

Response XmlRpcHttpServer::Impl::answer(const Request& request,
                                        boost::optional<FileResponse>* file) {
  const unsigned version = request.version();
  const auto target = request.target();
  const beast::string_view path = target.substr(0, target.find_first_of("?#"));
  if (request.method() == http::verb::post) {
    if (path != "/RPC2") return textResponse(http::status::not_found, version, "no such resource");
    // A call switches outputs: a web page of another site must not make one through the
    // user's browser.
    const std::string refusal = crossSiteRefusal(request, point.loopback);
    if (!refusal.empty()) return textResponse(http::status::forbidden, version, refusal);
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

std::unique_ptr<XmlRpcHttpServer> XmlRpcHttpServer::listen(const ServerOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  if (!options.web_root.empty()) impl->web_root = realPath(options.web_root);
  impl->point = listenOn(*impl->acceptor, options.address, options.port);
  return std::unique_ptr<XmlRpcHttpServer>(new XmlRpcHttpServer(std::move(impl)));
}

XmlRpcHttpServer::XmlRpcHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XmlRpcHttpServer::~XmlRpcHttpServer() { stop(); }

void XmlRpcHttpServer::serve() {
  if (impl_->serving || impl_->stopped) return;
  impl_->serving = true;
  impl_->accept();
  for (const auto& context : impl_->contexts) {
    impl_->threads.emplace_back([ioc = context.get()] { ioc->run(); });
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
