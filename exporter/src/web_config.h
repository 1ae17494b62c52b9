// --web.config.file: TLS and basic authentication in the file format of Prometheus's
// exporter-toolkit (the one node_exporter and blackbox_exporter read):
//
//   tls_server_config:
//     cert_file: server.crt        # both, or neither (no TLS)
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert   # optional, with client_ca_file
//     client_ca_file: ca.crt
//     min_version: TLS12           # TLS10 .. TLS13 (default TLS12)
//   basic_auth_users:
//     prometheus: $2y$10$...       # bcrypt hashes (htpasswd -nBC 10 "" | tr -d ':\n')
//
// Relative file names are taken from the configuration file's folder.
#pragma once

#include <array>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace tolvan_exporter {

struct WebConfig {
  std::string cert_file, key_file, client_ca_file;
  std::string client_auth_type = "NoClientCert";
  std::string min_version = "TLS12";
  /// User name to bcrypt hash.
  std::map<std::string, std::string> users;

  bool tls() const { return !cert_file.empty(); }
};

/// Reads and checks the file: known keys only, both or neither of cert_file and key_file,
/// a client CA where client certificates are verified, bcrypt hashes ($2a$, $2b$, $2y$).
/// Throws std::runtime_error naming the file and the fault.
WebConfig readWebConfig(const std::string& path);

/// The TLS context of a configuration with tls(); loads the certificate, key and client
/// CA. Throws std::runtime_error when one cannot be used.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const WebConfig& config);

/// Checks Authorization headers against the users' bcrypt hashes. A header that passed
/// is remembered (by its SHA-256), so a scrape every few seconds does not pay bcrypt's
/// cost each time. Any thread.
class BasicAuth {
 public:
  explicit BasicAuth(std::map<std::string, std::string> users);
  /// Whether `authorization` ("Basic BASE64(user:password)") names a user and its password.
  bool check(const std::string& authorization);

 private:
  std::map<std::string, std::string> users_;
  std::mutex mutex_;
  std::list<std::array<unsigned char, 32>> passed_;  ///< newest first, a few at most
};

}  // namespace tolvan_exporter
