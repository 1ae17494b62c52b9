// What a request for the page's files gets, against a folder made for each test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "web_files.h"

namespace tolvan_sim {
namespace {

// Runs webResponse() against real files on disk. Before each test body SetUp builds a fresh
// temporary folder with two files to serve, one of another type, one in a subfolder and a link to
// a file outside; TearDown removes it all afterwards. The table test pairs requests with the
// expected status, headers and body, and the other two look at an empty folder name and at the
// response headers.
class WebFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvan-web-files-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
    // array and root_ can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    write("index.html", "<html>page</html>");
    write("app.js", "run();");
    write("notes.txt", "not served");
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
    write("sub/inner.js", "inner");
    // The link's target exists, beside the folder, so a 404 for /link.js cannot come from a
    // dangling link.
    outside_ = root_ + "-outside.js";
    std::ofstream(outside_) << "secret";
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/link.js").c_str()), 0);
  }
  void TearDown() override {
    // rmdir takes only empty folders, so a file added in SetUp must be named here too. Removing
    // link.js leaves its target, which goes by its own name below.
    for (const char* name : {"index.html", "app.js", "notes.txt", "sub/inner.js", "link.js"}) {
      std::remove((root_ + "/" + name).c_str());
    }
    ::rmdir((root_ + "/sub").c_str());
    ::rmdir(root_.c_str());
    std::remove(outside_.c_str());
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name) << text;
  }
  // The first match wins; an absent header reads as empty and so fails the comparisons with a
  // text.
  static std::string header(const WebResponse& response, const std::string& name) {
    for (const auto& h : response.headers) {
      if (h.first == name) return h.second;
    }
    return {};
  }

  std::string root_;
  std::string outside_;
};

TEST_F(WebFilesTest, ServesOnlyKnownFlatNamesOfTheFolder) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    // Null here or in body leaves that part of the response unchecked.
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<html>page</html>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<html>page</html>"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", "run();"},
      {"GET", "/notes.txt", 404, nullptr, nullptr},     // not a type the page uses
      {"GET", "/sub/inner.js", 404, nullptr, nullptr},  // no subfolders
      {"GET", "/../x.js", 404, nullptr, nullptr},
      {"GET", "/link.js", 404, nullptr, nullptr},  // a link could lead anywhere
      {"GET", "/.app.js", 404, nullptr, nullptr},
      {"GET", "/missing.js", 404, nullptr, nullptr},
      {"GET", "/app.", 404, nullptr, nullptr},
      {"GET", "", 404, nullptr, nullptr},
      {"GET", "app.js", 404, nullptr, nullptr},
      {"HEAD", "/", 405, nullptr, nullptr},
      {"POST", "/app.js", 405, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " '" + c.path + "'");
    const auto response = webResponse(root_, c.method, c.path);
    EXPECT_EQ(response.status, c.status);
    if (c.type != nullptr) {
      EXPECT_EQ(header(response, "Content-Type"), c.type);
    }
    if (c.body != nullptr) {
      EXPECT_EQ(response.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(header(response, "Allow"), "GET");
    }
    if (c.status != 200) {
      EXPECT_EQ(response.body.find("secret"), std::string::npos);
    }
  }
}

TEST_F(WebFilesTest, WithoutAFolderEverythingIsNotFound) {
  EXPECT_EQ(webResponse("", "GET", "/").status, 404);
  EXPECT_EQ(webResponse("", "GET", "/app.js").status, 404);
}

TEST_F(WebFilesTest, ThePageAllowsOnlyItsOwnFiles) {
  const auto page = webResponse(root_, "GET", "/");
  // Searched for, not compared whole, so the policy may hold other directives too.
  EXPECT_NE(header(page, "Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(header(page, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(webResponse(root_, "GET", "/app.js"), "X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace tolvan_sim
