// The small pieces of the command line: bind addresses and the JSON text of the answers.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "common/utf8_text.h"
#include "transport/listen_socket.h"

namespace tolvan_sim {
namespace {

TEST(BindAddress, OnlyLoopbackAddressesCountAsLoopback) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.3.2.1", true},        {"::1", true},
      {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},         {"::", false},
      {"10.0.0.1", false},        {"::ffff:10.0.0.1", false}, {"localhost", false},  // not numeric
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackAddress(c.address), c.loopback) << c.address;
}

TEST(BindAddress, ResolvesNumbersAndNamesAndNamesWhatFails) {
  std::string numeric;
  std::string error;
  ASSERT_TRUE(resolveBindAddress("192.0.2.7", &numeric, &error)) << error;
  EXPECT_EQ(numeric, "192.0.2.7");
  ASSERT_TRUE(resolveBindAddress("::1", &numeric, &error)) << error;
  EXPECT_EQ(numeric, "::1");
  ASSERT_TRUE(resolveBindAddress("localhost", &numeric, &error)) << error;
  EXPECT_TRUE(isLoopbackAddress(numeric)) << numeric;

  EXPECT_FALSE(resolveBindAddress("no-such-host.invalid", &numeric, &error));
  EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;
}

TEST(JsonText, EscapesWhatJsonRequiresAndHasNoNaN) {
  EXPECT_EQ(jsonString("plain"), "\"plain\"");
  EXPECT_EQ(jsonString("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
  EXPECT_EQ(jsonNumber(0.001), "0.001");
  EXPECT_EQ(jsonNumber(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(jsonNumber(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(JsonObject().string("s", "x").integer("i", -3).boolean("b", true).null("n").str(),
            "{\"s\": \"x\", \"i\": -3, \"b\": true, \"n\": null}");
}

TEST(Utf8Text, InvalidBytesAreReplacedAndValidTextIsKept) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "plain text", "plain text"},
      {"two, three and four bytes", "kg\xC2\xB7m\xC2\xB2 \xE2\x82\xAC \xF0\x9F\x99\x82",
       "kg\xC2\xB7m\xC2\xB2 \xE2\x82\xAC \xF0\x9F\x99\x82"},
      {"latin-1 byte", "caf\xE9!", "caf" + R + "!"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"cut at the end", "ab\xE2\x82", "ab" + R + R},
      {"overlong slash", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"bytes FE FF", "\xFE\xFF", R + R},
      {"a NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    bool replaced = false;
    EXPECT_EQ(validUtf8(c.in, &replaced), c.out) << c.what;
    EXPECT_EQ(replaced, c.in != c.out) << c.what;
  }
}

}  // namespace
}  // namespace tolvan_sim
