// One HTTP connection of the exporter's server over a Beast stream: reads a request (its
// header and body bounded, within a time limit), has a worker answer it, writes the answer,
// and reads the next while the client keeps the connection. The program instantiates it for
// plain TCP, the web module for TLS (whose start() shakes hands first).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include "web_security.h"

namespace tolvan_exporter {

/// A client gets this long to send its request (and to shake hands); a scrape's answer is
/// not bounded here.
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
constexpr std::uint32_t MAX_HEADER = 16 * 1024;

template <class Stream>
class StreamConnection : public Connection,
                         public std::enable_shared_from_this<StreamConnection<Stream>> {
 public:
  StreamConnection(Stream stream, ConnectionHost& host) : stream_(std::move(stream)), host_(host) {}

  void start() override { read(); }
  void close() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->shut(); });
  }

 protected:
  void read() {
    namespace http = boost::beast::http;
    parser_.emplace();
    parser_->header_limit(MAX_HEADER);
    parser_->body_limit(MAX_HEADER);
    boost::beast::get_lowest_layer(stream_).expires_after(READ_TIMEOUT);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                       if (ec) return self->done();
                       self->handle();
                     });
  }

  void done() {
    shut();
    host_.forget(this->shared_from_this());
  }

  Stream stream_;

 private:
  void shut() {
    boost::beast::error_code ignored;
    auto& lowest = boost::beast::get_lowest_layer(stream_);
    lowest.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    lowest.close();
  }

  void handle() {
    boost::beast::get_lowest_layer(stream_).expires_never();
    auto request = std::make_shared<HttpRequest>(parser_->release());
    // The scrape may wait for controllers: a worker does it, the socket thread goes on.
    boost::asio::post(host_.workers(), [self = this->shared_from_this(), request] {
      auto response = std::make_shared<HttpResponse>(self->host_.respond(*request));
      boost::asio::post(self->stream_.get_executor(), [self, response] { self->write(response); });
    });
  }

  void write(const std::shared_ptr<HttpResponse>& response) {
    boost::beast::get_lowest_layer(stream_).expires_after(READ_TIMEOUT);
    boost::beast::http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](boost::beast::error_code ec, std::size_t) {
          if (ec || !response->keep_alive()) return self->done();
          self->read();
        });
  }

  ConnectionHost& host_;
  boost::beast::flat_buffer buffer_;
  boost::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
};

}  // namespace tolvan_exporter
