// The web module: the web configuration as web_security.h's WebSecurity, its TLS
// connections and its basic-auth check, on OpenSSL, yaml-cpp and libcrypt. Only the entry
// point and the build tag are exported; the program loads it with dlopen when it is given
// --web.config.file.
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "web_config.h"
#include "web_connection.h"
#include "web_security.h"

namespace tolvan_exporter {

namespace {

namespace beast = boost::beast;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A connection that shakes hands before its first request.
class TlsConnection : public StreamConnection<TlsStream> {
 public:
  using StreamConnection<TlsStream>::StreamConnection;

  void start() override {
    beast::get_lowest_layer(stream_).expires_after(READ_TIMEOUT);
    auto self = std::static_pointer_cast<TlsConnection>(shared_from_this());
    stream_.async_handshake(boost::asio::ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return self->done();
      self->read();
    });
  }
};

class ContextConnections : public TlsConnections {
 public:
  explicit ContextConnections(std::shared_ptr<boost::asio::ssl::context> context)
      : context_(std::move(context)) {}

  std::shared_ptr<Connection> make(boost::asio::ip::tcp::socket socket,
                                   ConnectionHost& host) override {
    return std::make_shared<TlsConnection>(
        TlsStream(beast::tcp_stream(std::move(socket)), *context_), host);
  }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;
};

class ConfiguredSecurity : public WebSecurity {
 public:
  explicit ConfiguredSecurity(WebConfig config)
      : config_(std::move(config)), auth_(config_.users) {}

  bool tls() const override { return config_.tls(); }
  bool authenticates() const override { return !config_.users.empty(); }
  std::shared_ptr<TlsConnections> tlsConnections() const override {
    return std::make_shared<ContextConnections>(makeTlsContext(config_));
  }
  bool check(const std::string& authorization) override { return auth_.check(authorization); }

 private:
  const WebConfig config_;
  BasicAuth auth_;
};

}  // namespace

}  // namespace tolvan_exporter

extern "C" {

// The program compares this with its own before it calls anything.
__attribute__((visibility("default"))) extern const char tolvan_exporter_web_abi[];
const char tolvan_exporter_web_abi[] = TOLVAN_EXPORTER_WEB_MODULE_ABI;

__attribute__((visibility("default"))) tolvan_exporter::WebSecurity*
tolvan_exporter_read_web_config(const char* path, std::string* error) noexcept {
  try {
    return new tolvan_exporter::ConfiguredSecurity(tolvan_exporter::readWebConfig(path));
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = std::string("--web.config.file ") + path + ": unreadable";
  }
  return nullptr;
}

}  // extern "C"

static_assert(
    std::is_same_v<decltype(&tolvan_exporter_read_web_config), tolvan_exporter::ReadWebConfig>,
    "the entry point has the type the program calls it by");
