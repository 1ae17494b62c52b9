/*
 * Turns the web configuration file into checked settings, a TLS context and a password check.
 * readWebConfig() hands each section to its reader, which fills one WebConfig, and checks the
 * settings against each other at the end. makeTlsContext() relies on those checks: it uses the
 * strings without testing them again and needs a certificate and key. BasicAuth works from the
 * user map alone; it runs bcrypt for a well-formed header it does not remember, and its threads
 * share the list of passed headers under a mutex.
 */
#include "web_config.h"

#include <crypt.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/detail/base64.hpp>

namespace tolvan_exporter {

namespace {

namespace ssl = boost::asio::ssl;

constexpr std::size_t REMEMBERED = 16;

std::runtime_error fault(const std::string& path, const std::string& what) {
  return std::runtime_error("--web.config.file " + path + ": " + what);
}

// A key with nothing after it is null, not a scalar, and is refused too; a number is taken as its
// text.
std::string scalar(const YAML::Node& node, const std::string& path, const std::string& key) {
  if (!node.IsScalar()) throw fault(path, key + " must be a string");
  return node.as<std::string>();
}

// With the path "/etc/exporter/web.yml", "server.crt" becomes "/etc/exporter/server.crt"; if the
// path has no slash, the name stays relative to the working directory. An empty name stays empty,
// because tls() and checkTlsSettings() read that as not set.
std::string besideConfig(const std::string& path, const std::string& file) {
  if (file.empty() || file[0] == '/') return file;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? file : path.substr(0, slash + 1) + file;
}

// Both tests are needed: crypt_checksalt() also accepts libcrypt's other hash methods, and the
// prefix does not tell whether the libcrypt in use supports bcrypt.
bool bcryptHash(const std::string& hash) {
  const bool prefix = hash.compare(0, 4, "$2a$") == 0 || hash.compare(0, 4, "$2b$") == 0 ||
                      hash.compare(0, 4, "$2y$") == 0;
  return prefix && crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
}

std::array<unsigned char, 32> sha256(const std::string& text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// bcrypt of `password` with `hash`'s salt and cost equals `hash`, compared in constant time.
bool matches(const std::string& password, const std::string& hash) {
  // crypt_r() works in this caller's own zeroed buffer rather than a shared one, so several
  // threads can check passwords at once.
  crypt_data data{};
  const char* computed = crypt_r(password.c_str(), hash.c_str(), &data);
  // libcrypt reports failure as null or as a string starting with "*", neither of which is a hash
  // to compare.
  if (computed == nullptr || computed[0] == '*') return false;
  const std::string result(computed);
  // The sizes are compared first because CRYPTO_memcmp() reads hash.size() bytes from both.
  return result.size() == hash.size() &&
         CRYPTO_memcmp(result.data(), hash.data(), hash.size()) == 0;
}

}  // namespace

namespace {

void readTlsSetting(const std::string& path, const std::string& name, const std::string& text,
                    WebConfig& config) {
  if (name == "cert_file") {
    config.cert_file = besideConfig(path, text);
  } else if (name == "key_file") {
    config.key_file = besideConfig(path, text);
  } else if (name == "client_ca_file") {
    config.client_ca_file = besideConfig(path, text);
  } else if (name == "client_auth_type") {
    // checkTlsSettings() and makeTlsContext() compare these names as strings: one added only here
    // would be accepted but leave the context at verify_none.
    static const std::set<std::string> types = {"NoClientCert", "RequestClientCert",
                                                "RequireAnyClientCert", "VerifyClientCertIfGiven",
                                                "RequireAndVerifyClientCert"};
    if (types.count(text) == 0) throw fault(path, "unknown client_auth_type " + text);
    config.client_auth_type = text;
  } else if (name == "min_version") {
    // Keep these in step with the map in makeTlsContext(), whose at() throws for a name it lacks.
    static const std::set<std::string> versions = {"TLS10", "TLS11", "TLS12", "TLS13"};
    if (versions.count(text) == 0) throw fault(path, "unknown min_version " + text);
    config.min_version = text;
  } else {
    throw fault(path, "unknown tls_server_config key " + name);
  }
}

void readTlsServerConfig(const std::string& path, const YAML::Node& value, WebConfig& config) {
  if (value.IsNull()) return;
  if (!value.IsMap()) throw fault(path, "tls_server_config must be a mapping");
  for (const auto& tls : value) {
    const std::string name = tls.first.as<std::string>();
    readTlsSetting(path, name, scalar(tls.second, path, name), config);
  }
}

void readBasicAuthUsers(const std::string& path, const YAML::Node& value, WebConfig& config) {
  // An empty section leaves users empty, and ConfiguredSecurity::authenticates() is then false.
  if (value.IsNull()) return;
  if (!value.IsMap()) throw fault(path, "basic_auth_users must be a mapping");
  for (const auto& user : value) {
    const std::string name = user.first.as<std::string>();
    const std::string hash = scalar(user.second, path, name);
    if (!bcryptHash(hash)) throw fault(path, "the password of " + name + " is no bcrypt hash");
    config.users[name] = hash;
  }
}

// The settings that only make sense together.
void checkTlsSettings(const std::string& path, const WebConfig& config) {
  if (config.cert_file.empty() != config.key_file.empty()) {
    throw fault(path, "cert_file and key_file go together");
  }
  const bool verifies = config.client_auth_type == "RequireAndVerifyClientCert" ||
                        config.client_auth_type == "VerifyClientCertIfGiven";
  if (verifies && config.client_ca_file.empty()) {
    throw fault(path, config.client_auth_type + " needs client_ca_file");
  }
  // Client certificates are asked for in the TLS handshake, so a file with client_ca_file but no
  // cert_file is refused rather than having that setting ignored.
  if (!config.tls() &&
      (!config.client_ca_file.empty() || config.client_auth_type != "NoClientCert")) {
    throw fault(path, "client certificates need cert_file and key_file");
  }
}

}  // namespace

WebConfig readWebConfig(const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    throw fault(path, e.what());
  }
  WebConfig config;
  // An empty file is valid and means the defaults: no TLS and no users.
  if (root.IsNull()) return config;
  if (!root.IsMap()) throw fault(path, "expected a mapping");
  for (const auto& entry : root) {
    const std::string key = entry.first.as<std::string>();
    if (key == "tls_server_config") {
      readTlsServerConfig(path, entry.second, config);
    } else if (key == "basic_auth_users") {
      readBasicAuthUsers(path, entry.second, config);
    } else if (key != "http_server_config") {
      // http_server_config: HTTP/2 and header settings of the toolkit, nothing here to set.
      throw fault(path, "unknown key " + key);
    }
  }
  // This has to wait for the end of the loop, since keys come in any order and client_auth_type
  // may precede client_ca_file.
  checkTlsSettings(path, config);
  return config;
}

std::shared_ptr<ssl::context> makeTlsContext(const WebConfig& config) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::single_dh_use);
  const std::map<std::string, int> versions = {{"TLS10", TLS1_VERSION},
                                               {"TLS11", TLS1_1_VERSION},
                                               {"TLS12", TLS1_2_VERSION},
                                               {"TLS13", TLS1_3_VERSION}};
  SSL_CTX_set_min_proto_version(context->native_handle(), versions.at(config.min_version));
  try {
    // The chain is loaded before the key so that OpenSSL can compare the two and refuse a key that
    // does not match.
    context->use_certificate_chain_file(config.cert_file);
    context->use_private_key_file(config.key_file, ssl::context::pem);
    if (!config.client_ca_file.empty()) context->load_verify_file(config.client_ca_file);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("TLS: " + std::string(e.what()) + " (" + config.cert_file + ", " +
                             config.key_file + ")");
  }
  // verify_none asks for no client certificate. verify_peer asks, but lets a client without one
  // through; verify_fail_if_no_peer_cert ends that handshake. So a client with no certificate
  // passes under VerifyClientCertIfGiven and fails under RequireAndVerifyClientCert.
  ssl::verify_mode mode = ssl::verify_none;
  if (config.client_auth_type == "RequestClientCert" ||
      config.client_auth_type == "VerifyClientCertIfGiven") {
    mode = ssl::verify_peer;
  } else if (config.client_auth_type == "RequireAnyClientCert" ||
             config.client_auth_type == "RequireAndVerifyClientCert") {
    mode = ssl::verify_peer | ssl::verify_fail_if_no_peer_cert;
  }
  context->set_verify_mode(mode);
  // verify_peer also checks whatever certificate is sent, so without the callback one from an
  // unknown CA would end the handshake for these two types.
  if (config.client_auth_type == "RequestClientCert" ||
      config.client_auth_type == "RequireAnyClientCert") {
    // Asked for, not checked against a CA.
    context->set_verify_callback([](bool, ssl::verify_context&) { return true; });
  }
  return context;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {}

bool BasicAuth::check(const std::string& authorization) {
  const std::string scheme = "Basic ";
  if (authorization.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string encoded = authorization.substr(scheme.size());
  // The digest covers the whole header and users_ does not change after construction, so a digest
  // found in passed_ still stands for a right password. The lock is released before bcrypt runs,
  // so a slow check does not hold up other threads.
  const auto digest = sha256(authorization);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(passed_.begin(), passed_.end(), digest) != passed_.end()) return true;
  }
  namespace base64 = boost::beast::detail::base64;
  std::string decoded(base64::decoded_size(encoded.size()), '\0');
  const auto sizes = base64::decode(&decoded[0], encoded.data(), encoded.size());
  // Decoding stops at the padding, or at the first byte that is no base64.
  const std::size_t padding =
      encoded.size() - std::min(encoded.size(), encoded.find_last_not_of('=') + 1);
  // sizes.second counts the characters decoded, which with the padding must make up the whole
  // text. For "dTpwdw==" (u:pw) that is 6 + 2 = 8; "dT*w" stops after 2 of 4 and is refused.
  if (padding > 2 || sizes.second + padding != encoded.size()) return false;
  decoded.resize(sizes.first);
  // The first colon ends the user name, so a password may hold colons itself: "u:a:b" is user "u"
  // with password "a:b".
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  const auto user = users_.find(decoded.substr(0, colon));
  // An unknown user costs as much as a wrong password: names cannot be told by the time.
  static const std::string unknown = "$2b$10$LnZPv/Te6wnnxMQm.8YvE.tPV1AQ9Q6xxQVspixKK/MWMc.es5Gia";
  // matches() stands first so that bcrypt runs for an unknown user too; the other way round, &&
  // would skip it. The second test then refuses even a password that fits `unknown`.
  const bool ok =
      matches(decoded.substr(colon + 1), user == users_.end() ? unknown : user->second) &&
      user != users_.end();
  if (ok) {
    // Only headers that passed are kept, so wrong ones cannot push them out. A hit above does not
    // move its digest to the front: the seventeenth entry drops the one that was added first,
    // whose client then pays for bcrypt once more.
    std::lock_guard<std::mutex> lock(mutex_);
    passed_.push_front(digest);
    if (passed_.size() > REMEMBERED) passed_.pop_back();
  }
  return ok;
}

}  // namespace tolvan_exporter
