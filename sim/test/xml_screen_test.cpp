// The pre-parse screen of XML-RPC bodies: what it refuses, and that it never refuses an
// ordinary call or miscounts depth because of comments, CDATA or quoted attributes.
#include "transport/xml_screen.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvan_sim {
namespace {

// Feeds texts to screenXmlBody() and compares its verdict. This helper builds the nesting: depth
// copies of the opening text, then as many of the closing one, so an empty close leaves elements
// open or, when open is a whole element, makes siblings. The first table covers depth,
// declarations and NUL bytes at a limit of 8; the second puts values into a full call at a limit
// of 64 and covers i8 text.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct Case {
  const char* what;
  std::string body;
  ScreenVerdict expected;
};

TEST(XmlScreen, RefusesWhatXmlRpcNeverNeedsAndPassesTheRest) {
  const std::string call =
      "<?xml version=\"1.0\"?><methodCall><methodName>setGripper</methodName><params><param>"
      "<value><boolean>1</boolean></value></param></params></methodCall>";
  // The NUL case gives its length, 3 + 1 + 4 = 8 bytes, since a string built from the bare literal
  // would end at the NUL. Unterminated texts are expected to pass, so OK does not mean
  // well-formed.
  const Case cases[] = {
      {"an ordinary call", call, ScreenVerdict::OK},
      {"empty", "", ScreenVerdict::OK},
      {"exactly the limit", nested("<a>", "</a>", 8), ScreenVerdict::OK},
      {"one over the limit", nested("<a>", "</a>", 9), ScreenVerdict::TOO_DEEP},
      {"siblings do not add up", std::string(100, 'x') + nested("<a></a>", "", 50),
       ScreenVerdict::OK},
      {"self-closing elements do not nest", nested("<a/>", "", 50), ScreenVerdict::OK},
      {"unclosed elements nest", nested("<a>", "", 9), ScreenVerdict::TOO_DEEP},
      {"a '>' in a quoted attribute", nested("<a b='>'>", "</a>", 9), ScreenVerdict::TOO_DEEP},
      {"a '/>' in a quoted attribute", nested("<a b=\"/>\">", "</a>", 9), ScreenVerdict::TOO_DEEP},
      {"markup inside a comment", "<!--" + nested("<a>", "", 20) + "-->", ScreenVerdict::OK},
      {"markup inside CDATA", "<a><![CDATA[" + nested("<a>", "", 20) + "]]></a>",
       ScreenVerdict::OK},
      {"DOCTYPE", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY b \"c\">]><a>&b;</a>",
       ScreenVerdict::DECLARATION},
      {"ENTITY alone", "<!ENTITY b \"c\"><a/>", ScreenVerdict::DECLARATION},
      {"lower-case doctype", "<!doctype a><a/>", ScreenVerdict::DECLARATION},
      {"DOCTYPE after a comment", "<!-- x --><!DOCTYPE a><a/>", ScreenVerdict::DECLARATION},
      {"a NUL byte", std::string("<a>\0</a>", 8), ScreenVerdict::NOT_UTF8},
      {"unterminated comment", "<a><!-- " + nested("<a>", "", 20), ScreenVerdict::OK},
      {"unterminated tag", "<a><b", ScreenVerdict::OK},
      {"a lone '<' at the end", "<a><", ScreenVerdict::OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screenXmlBody(c.body, 8), c.expected) << c.what;
  }
}

TEST(XmlScreen, PassesOnlyI8TextXmlrpcCParsesWithoutCrashing) {
  // Wraps the value in four elements (methodCall, params, param, value), so an i8 sits at depth 5
  // and the limit of 64 cannot decide the verdict.
  const auto call = [](const std::string& value) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>getStatus</methodName><params>"
           "<param><value>" +
           value + "</value></param></params></methodCall>";
  };
  struct I8Case {
    const char* value;
    // False expects BAD_I8 exactly, not just some refusal.
    bool safe;
  };
  // The negative value has 16 digits and passes; the long refused one has 22, beyond 64 bits. An
  // empty i8 passes but a lone sign does not. Escaped markup is text and i8x is another name, so
  // neither counts as an i8.
  const I8Case cases[] = {
      {"<i8>1</i8>", true},
      {"<i8>-9223372036854775</i8>", true},
      {"<i8>+12</i8>", true},
      {"<i8></i8>", true},
      {"<i8/>", true},
      {"<ex:i8>7</ex:i8>", true},
      {"<i4>x</i4>", true},  // other types report their errors safely
      {"<string>&lt;i8&gt;x</string>", true},
      {"<i8>x</i8>", false},
      {"<i8>1:</i8>", false},
      {"<i8>1 </i8>", false},
      {"<i8>-</i8>", false},
      {"<i8>9223372036854775807999</i8>", false},
      {"<ex:i8>x</ex:i8>", false},
      {"<i8 >x</i8>", false},
      {"<i8><!-- -->1</i8>", false},
      {"<i8", false},
      {"<i8 a=\"1\">x</i8>", false},
      {"<i8x>y</i8x>", true},  // another element
  };
  for (const I8Case& c : cases) {
    EXPECT_EQ(screenXmlBody(call(c.value), 64), c.safe ? ScreenVerdict::OK : ScreenVerdict::BAD_I8)
        << c.value;
  }
}

}  // namespace
}  // namespace tolvan_sim
