// The exporter's parsing: controller URLs (the Host header they give), target options and
// files, probe targets, query strings.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "poller.h"
#include "target_list.h"
#include "web_config.h"
#include "web_server.h"

namespace tolvan_exporter {
namespace {

// Feeds tables of good and bad text to the parsers and compares what comes back, or looks for a
// fragment of the reason in a refusal. Tests that need a file share a fixture: each fills its own
// temporary path and hands that path to the reader under test. The target list test carries state
// from step to step, since one good reload sets the list that the refused reloads after it must
// leave in place. The web config and password tests share one bcrypt hash.
TEST(ExporterParts, UrlsKeepTheBracketsOfAnIpv6HostForTheHostHeader) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    // Compared as text; a URL that names no port expects "80".
    const char* port;
    const char* authority;
    const char* path;
  };
  const Case cases[] = {
      {"http://[::1]:8080/RPC2", "::1", "8080", "[::1]:8080", "/RPC2"},
      {"http://[fe80::1:2]/RPC2", "fe80::1:2", "80", "[fe80::1:2]", "/RPC2"},
      {"http://127.0.0.1:8080/RPC2", "127.0.0.1", "8080", "127.0.0.1:8080", "/RPC2"},
      {"http://cell-1.example:9/", "cell-1.example", "9", "cell-1.example:9", "/"},
      {"http://cell-1", "cell-1", "80", "cell-1", "/"},
      {"http://h:1?x", "h", "1", "h:1", "/?x"},
      {"https://h:1/RPC2", nullptr, "", "", ""},
      {"http://user@h:1/RPC2", nullptr, "", "", ""},
      {"http://[::1/RPC2", nullptr, "", "", ""},
      {"http://[not-v6]:1/RPC2", nullptr, "", "", ""},
      {"http://[::1]x/RPC2", nullptr, "", "", ""},
      {"http://h:0/RPC2", nullptr, "", "", ""},
      {"http://h:65536/RPC2", nullptr, "", "", ""},
      {"http://h:/RPC2", nullptr, "", "", ""},
      {"http://:80/RPC2", nullptr, "", "", ""},
  };
  for (const Case& c : cases) {
    const auto endpoint = parseUrl(c.url);
    // A refused row must leave the loop here: the comparisons below would dereference an empty
    // result and read a null host as a string.
    if (c.host == nullptr) {
      EXPECT_FALSE(endpoint) << c.url;
      continue;
    }
    ASSERT_TRUE(endpoint) << c.url;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->authority, c.authority) << c.url;
    EXPECT_EQ(endpoint->path, c.path) << c.url;
  }
}

TEST(ExporterParts, TargetsAndProbeTargets) {
  EXPECT_EQ(parseTarget("cell-1=http://[::1]:8080/RPC2").name, "cell-1");
  // Without a "name=" prefix the target is named by its host and port as written, brackets
  // included.
  EXPECT_EQ(parseTarget("http://[::1]:8080/RPC2").name, "[::1]:8080");
  EXPECT_EQ(parseTarget("http://10.0.0.1:8080/RPC2").url, "http://10.0.0.1:8080/RPC2");
  // In order: an empty name, no "=" after the name, a scheme other than http, and port 0.
  for (const char* bad :
       {"=http://h:1/RPC2", "cell-1http://h:1/", "cell-1=ftp://h", "x=http://h:0/"}) {
    EXPECT_THROW(parseTarget(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(probeUrl("10.0.0.1:8080"), "http://10.0.0.1:8080/RPC2");
  EXPECT_EQ(probeUrl("[::1]:8080"), "http://[::1]:8080/RPC2");
  EXPECT_EQ(probeUrl("http://h:1/x"), "http://h:1/x");
  EXPECT_THROW(probeUrl("h:99999"), std::invalid_argument);

  // Names decide, not URLs: two names for one URL give "", while the repeated "a" below is
  // reported although its URLs differ.
  EXPECT_EQ(duplicateName({parseTarget("a=http://h:1/"), parseTarget("b=http://h:1/")}), "");
  EXPECT_EQ(duplicateName({parseTarget("a=http://h:1/"), parseTarget("b=http://h:2/"),
                           parseTarget("a=http://h:3/")}),
            "a");
}

TEST(ExporterParts, QueryStringsDecode) {
  const auto query =
      parseQuery("target=http%3A%2F%2F%5B%3A%3A1%5D%3A8080%2FRPC2&a=1+2&a=3&b&bad=%zz");
  EXPECT_EQ(query.at("target"), "http://[::1]:8080/RPC2");
  // The later of two equal keys wins, so "3" replaces the earlier value.
  EXPECT_EQ(query.at("a"), "3");
  EXPECT_EQ(query.at("b"), "");
  // A pair with a malformed escape is dropped alone; the other pairs of the same string are still
  // read. An escape cut short, as in "x=%4", is dropped too.
  EXPECT_EQ(query.count("bad"), 0U);
  EXPECT_TRUE(parseQuery("").empty());
  EXPECT_EQ(parseQuery("x=%4").count("x"), 0U);
}

class TargetsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkstemp replaces the X's in place with the name it picked.
    char name[] = "/tmp/tolvan-targets-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  // The result is ignored because a test may have removed the file itself.
  void TearDown() override { std::remove(path_.c_str()); }
  // Replaces the whole content. The temporary stream closes at the end of the statement, so the
  // text is in the file before a reader opens it.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::string path_;
};

TEST_F(TargetsFile, GroupsGiveTheirLabelsToEveryCell) {
  write(R"([{"targets": ["cell-1=http://[::1]:8080/RPC2", "10.0.0.2:8080"],
             "labels": {"site": "hall-2", "robot": "r7"}},
            {"targets": ["http://10.0.0.3:8080/RPC2"], "labels": {"target": "cell-3"}}])");
  const auto targets = readTargetsFile(path_);
  ASSERT_EQ(targets.size(), 3U);
  EXPECT_EQ(targets[0].name, "cell-1");
  EXPECT_EQ(targets[0].url, "http://[::1]:8080/RPC2");
  EXPECT_EQ(targets[1].name, "10.0.0.2:8080");
  EXPECT_EQ(targets[1].url, "http://10.0.0.2:8080/RPC2");
  const tolvan_metrics::Labels expected = {{"site", "hall-2"}, {"robot", "r7"}};
  EXPECT_EQ(targets[1].labels, expected);
  // The group's "target" label becomes the cell's name and is taken out of its labels, which are
  // therefore empty.
  EXPECT_EQ(targets[2].name, "cell-3");
  EXPECT_TRUE(targets[2].labels.empty());
}

TEST_F(TargetsFile, ABadFileIsRefusedWithWhyAndTheListStaysAsItWas) {
  TargetList list({parseTarget("fixed=http://127.0.0.1:1/RPC2")}, path_);
  write(R"([{"targets": ["a=http://127.0.0.1:2/RPC2"]}])");
  ASSERT_EQ(list.reload(), "");
  // One fixed target plus one from the file.
  ASSERT_EQ(list.current()->size(), 2U);
  // Held to the end: refused reloads must leave current() equal to it, and the last good reload
  // must not alter it.
  const auto before = list.current();

  const struct {
    const char* text;
    // A fragment the reason must contain, so the wording around it can change freely.
    const char* why;
  } cases[] = {
      {"[{\"targets\": [\"a=http://h:2/RPC2\"]", "expected"},
      {"{\"targets\": [\"a=http://h:2/RPC2\"]}", "list of groups"},
      {"[{\"labels\": {}}]", "no \"targets\""},
      {"[{\"targets\": [\"a=ftp://h\"]}]", "expected"},
      {"[{\"targets\": [\"x=http://h:1/\"], \"labels\": {\"__meta\": \"v\"}}]", "__meta"},
      {"[{\"targets\": [\"x=http://h:1/\"], \"labels\": {\"instance\": \"v\"}}]", "instance"},
      {"[{\"targets\": [\"x=http://h:1/\"], \"labels\": {\"9a\": \"v\"}}]", "9a"},
      {"[{\"targets\": [\"x=http://h:1/\"], \"labels\": {\"a\": {\"b\": \"c\"}}}]", "no string"},
      {"[{\"targets\": [\"x=http://h:1/\"], \"label\": {}}]", "unknown member"},
      {"[{\"targets\": [\"fixed=http://h:1/\"]}]", "'fixed'"},
      {"[{\"targets\": [\"a=http://h:1/\", \"a=http://h:2/\"]}]", "'a'"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const std::string why = list.reload();
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    EXPECT_FALSE(list.lastReloadOk()) << c.text;
    EXPECT_EQ(list.current(), before) << c.text;
  }
  // A file that is gone counts as a failed reload and does not empty the list.
  std::remove(path_.c_str());
  EXPECT_NE(list.reload(), "");
  EXPECT_EQ(list.current(), before);

  // Creates the file again after the removal above. The file's targets replace those read before
  // instead of adding to them: "fixed", "b" and "c" make 3, and "a" is gone.
  write(R"([{"targets": ["b=http://127.0.0.1:3/RPC2", "c=http://127.0.0.1:4/RPC2"]}])");
  EXPECT_EQ(list.reload(), "");
  EXPECT_TRUE(list.lastReloadOk());
  ASSERT_EQ(list.current()->size(), 3U);
  // Fixed targets come first, then the file's in their written order.
  EXPECT_EQ((*list.current())[2].name, "c");
  // What a scrape already holds stays as it was.
  EXPECT_EQ(before->size(), 2U);
  EXPECT_EQ((*before)[1].name, "a");
}

// "secret" under bcrypt, cost 4 (made with Python's crypt.crypt and METHOD_BLOWFISH).
constexpr const char* SECRET_HASH = "$2b$04$il.gjdcLLpLOmaVMJ6acXua5Yt1K4OuanxYwXVOcsPesi9Lu/1d3y";

TEST_F(TargetsFile, WebConfigFilesAreCheckedWhole) {
  write(std::string("tls_server_config:\n  cert_file: server.crt\n  key_file: /keys/server.key\n"
                    "  min_version: TLS13\nbasic_auth_users:\n  prometheus: ") +
        SECRET_HASH + "\n");
  const WebConfig config = readWebConfig(path_);
  EXPECT_EQ(config.cert_file, "/tmp/server.crt");  // beside the file
  // An absolute path is kept as written.
  EXPECT_EQ(config.key_file, "/keys/server.key");
  EXPECT_EQ(config.min_version, "TLS13");
  EXPECT_EQ(config.users.at("prometheus"), SECRET_HASH);

  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"tls_server_config:\n  cert_file: a.crt\n", "go together"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
       "RequireAndVerifyClientCert\n",
       "client_ca_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: SSL3\n", "min_version"},
      {"tls_server_config:\n  certfile: a\n", "certfile"},
      {"basic_auth_users:\n  alice: plain-text\n", "no bcrypt hash"},
      {"basic_auth_users:\n  alice: $1$salt$abc\n", "no bcrypt hash"},
      {"basic_auth_users: [alice]\n", "mapping"},
      {"basic_auth: {}\n", "unknown key"},
      {"tls_server_config: [\n", "--web.config.file"},
  };
  for (const auto& c : cases) {
    write(c.text);
    // Only std::runtime_error counts as a refusal. If the call returns, ADD_FAILURE records it and
    // the loop goes on to the next text.
    try {
      readWebConfig(path_);
      ADD_FAILURE() << c.text << ": taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

TEST(ExporterParts, BasicAuthChecksTheBcryptHash) {
  BasicAuth auth(std::map<std::string, std::string>{{"prometheus", SECRET_HASH}});
  // base64("prometheus:secret"), of a wrong password, of an unknown user, without a colon.
  const std::string good = "Basic cHJvbWV0aGV1czpzZWNyZXQ=";
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(auth.check(good)) << i;  // the second remembered
  // These run after the good header was accepted, so a remembered success must not let them
  // through. The later entries cover text that is not base64, another scheme with the same
  // credentials, an empty header and a scheme with nothing after it.
  for (const char* bad :
       {"Basic cHJvbWV0aGV1czpTZWNyZXQ=", "Basic YWxpY2U6c2VjcmV0",
        "Basic cHJvbWV0aGV1cw==", "Basic !!!!", "Bearer cHJvbWV0aGV1czpzZWNyZXQ=", "", "Basic "}) {
    EXPECT_FALSE(auth.check(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvan_exporter
