// The one XML screen: what it refuses, what it passes, and that a handler sees the document
// as the parser reads it.
#include "tolvan_support/xml_screen.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan_support {
namespace {

// Writes every opener before any closer, so nested("<a>", "</a>", 2) gives <a><a></a></a>. With an
// empty `close` the openers simply repeat: a start tag then makes elements that are never closed,
// and a whole element such as <a/> makes a row of siblings.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Expanding it would give only ten copies of "lol", 30 characters, so no size limit explains a
// refusal. The case passes only if the DOCTYPE itself is refused.
const std::string BILLION_LAUGHS =
    "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
    "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><a>&lol2;</a>";

// Every case runs with a nesting limit of 8, so the generated depths sit on either side of it: 8
// passes, 9 is refused. Changing the limit in the loop means changing those depths too.
TEST(XmlScreen, RefusesWhatNoReaderHereNeedsAndPassesTheRest) {
  struct Case {
    const char* what;
    std::string text;
    XmlVerdict expected;
  };
  // Texts that hold NUL bytes are built with an explicit length, because a plain literal would end
  // at the first NUL. For "<a>\0</a>" that is 3 + 1 + 4 = 8 bytes. The verdict for a NUL depends
  // on the encoding: NOT_UTF8 in 8-bit text, MALFORMED as a UTF-16 character.
  const Case cases[] = {
      {"an ordinary document", "<?xml version=\"1.0\"?><a b='1'><c>text &amp; more</c></a>",
       XmlVerdict::OK},
      {"exactly the limit", nested("<a>", "</a>", 8), XmlVerdict::OK},
      {"one over the limit", nested("<a>", "</a>", 9), XmlVerdict::TOO_DEEP},
      {"far over the limit", nested("<a>", "</a>", 100000), XmlVerdict::TOO_DEEP},
      {"never closed, counted as it goes", nested("<a x='1'>", "", 9), XmlVerdict::TOO_DEEP},
      {"siblings do not add up", "<r>" + nested("<a></a>", "", 50) + "</r>", XmlVerdict::OK},
      {"self-closing elements do not nest", "<r>" + nested("<a/>", "", 50) + "</r>",
       XmlVerdict::OK},
      {"a '>' and '/>' in quoted attributes",
       "<r>" + nested("<e v=\"/>\" w='>'/>", "", 50) + "</r>", XmlVerdict::OK},
      {"markup inside a comment",
       "<r><!--" + nested("<a>", "", 20) + "--><![CDATA[" + nested("<b>", "", 20) + "]]></r>",
       XmlVerdict::OK},
      {"a UTF-8 byte-order mark", "\xEF\xBB\xBF<a/>", XmlVerdict::OK},
      {"UTF-8 text", "<a>gr\xC3\xBC\xC3\x9F</a>", XmlVerdict::OK},
      {"DOCTYPE", "<?xml version=\"1.0\"?><!DOCTYPE a><a/>", XmlVerdict::DECLARATION},
      {"DOCTYPE after a comment", "<!-- x --><!DOCTYPE a><a/>", XmlVerdict::DECLARATION},
      {"entity expansion", BILLION_LAUGHS, XmlVerdict::DECLARATION},
      {"an external entity", "<!DOCTYPE a [<!ENTITY s SYSTEM \"file:///etc/passwd\">]><a>&s;</a>",
       XmlVerdict::DECLARATION},
      {"an entity declaration alone", "<!ENTITY b \"c\"><a/>", XmlVerdict::MALFORMED},
      {"an undeclared entity", "<a>&b;</a>", XmlVerdict::MALFORMED},
      {"a NUL byte", std::string("<a>\0</a>", 8), XmlVerdict::NOT_UTF8},
      {"UTF-16 with a byte-order mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), XmlVerdict::OK},
      {"UTF-16 big-endian without one", std::string("\0<\0a\0/\0>", 8), XmlVerdict::OK},
      {"UTF-32", std::string("\0\0\0<\0\0\0a\0\0\0/\0\0\0>", 16), XmlVerdict::NOT_UTF8},
      {"a NUL byte in UTF-16", std::string("\xFF\xFE<\0a\0>\0\0\0<\0/\0a\0>\0", 18),
       XmlVerdict::MALFORMED},
      {"invalid UTF-8", "<a>\xC3\x28</a>", XmlVerdict::MALFORMED},
      {"an overlong form", "<a>\xC0\xBC</a>", XmlVerdict::MALFORMED},
      {"Latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>",
       XmlVerdict::OK},
      {"US-ASCII declared, a byte above 127",
       "<?xml version='1.0' encoding='US-ASCII'?><a>\xE9</a>", XmlVerdict::MALFORMED},
      {"UTF-16 declared, 8-bit text", "<?xml version='1.0' encoding='UTF-16'?><a/>",
       XmlVerdict::MALFORMED},
      {"an encoding the parser does not know", "<?xml version='1.0' encoding='EBCDIC'?><a/>",
       XmlVerdict::ENCODING},
      {"Windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>",
       XmlVerdict::ENCODING},
      {"empty", "", XmlVerdict::MALFORMED},
      {"truncated", "<a><b>", XmlVerdict::MALFORMED},
      {"mismatched tags", "<a></b>", XmlVerdict::MALFORMED},
      {"two roots", "<a/><b/>", XmlVerdict::MALFORMED},
      {"not XML", "not xml at all", XmlVerdict::MALFORMED},
  };
  for (const auto& c : cases) {
    // No handler is passed, so the verdict alone is tested. A failure prints the case's name and
    // the description, since the text itself may hold unprintable bytes or be very long.
    const XmlScreenResult result = screenXml(c.text, 8);
    EXPECT_EQ(result.verdict, c.expected) << c.what << ": " << describe(result, 8);
  }
}

// XmlBytes::ANY relaxes only the check that undeclared or UTF-8 text is valid UTF-8. NUL bytes,
// declarations, depth, unknown encodings and broken structure get the same verdicts as in the test
// above.
TEST(XmlScreen, ReadAsBytesTakesAnyByteButRefusesTheSame) {
  struct Case {
    const char* what;
    std::string text;
    XmlVerdict expected;
  };
  // The first text is split into two literals because a hex escape takes as many hex digits as
  // follow it: "\xFE12" would be read as one escape, not as the byte FE followed by "12".
  const Case cases[] = {
      {"invalid UTF-8",
       "<a>\xFF\xFE"
       "12\xC0\xAF</a>",
       XmlVerdict::OK},
      {"a UTF-8 byte-order mark", "\xEF\xBB\xBF<a/>", XmlVerdict::OK},
      {"UTF-8 declared, not UTF-8", "<?xml version='1.0' encoding='UTF-8'?><a>\xE9</a>",
       XmlVerdict::OK},
      {"UTF-16 declared, 8-bit text", "<?xml version='1.0' encoding='UTF-16'?><a>\xE9</a>",
       XmlVerdict::MALFORMED},
      {"an encoding the parser does not know", "<?xml version='1.0' encoding='KOI8-R'?><a/>",
       XmlVerdict::ENCODING},
      {"a NUL byte", std::string("<a>\0</a>", 8), XmlVerdict::NOT_UTF8},
      {"DOCTYPE", "<!DOCTYPE a><a/>", XmlVerdict::DECLARATION},
      {"one over the limit", nested("<a>", "</a>", 9), XmlVerdict::TOO_DEEP},
      {"truncated", "<a>\xFF", XmlVerdict::MALFORMED},
  };
  for (const auto& c : cases) {
    // The null third argument means no handler; it is there only to reach the fourth parameter.
    const XmlScreenResult result = screenXml(c.text, 8, nullptr, XmlBytes::ANY);
    EXPECT_EQ(result.verdict, c.expected) << c.what << ": " << describe(result, 8);
  }
}

TEST(XmlScreen, SaysWhatItRefused) {
  // describe() gets the same limit as the screen because the message quotes it.
  EXPECT_EQ(describe(screenXml(nested("<a>", "</a>", 9), 8), 8), "elements nested deeper than 8");
  EXPECT_EQ(describe(screenXml("<a>\n<b></a>", 8), 8), "mismatched tag at line 2");
  EXPECT_EQ(describe(screenXml("<!DOCTYPE a><a/>", 8), 8), "a DOCTYPE or entity declaration");
  EXPECT_EQ(describe(screenXml("<?xml version='1.0' encoding='EBCDIC'?><a/>", 8), 8),
            "the encoding 'EBCDIC' (UTF-8, UTF-16, ISO-8859-1 and US-ASCII are read)");
  EXPECT_EQ(screenXml(std::string("<a>\n\n<b>\0</b></a>", 16), 8).line, 3u) << "the NUL's line";
}

// Turns the handler calls into one flat list of strings, so a test can compare order and content
// in one step. A start tag becomes "<a k=v>", an end tag "</a>", and text is wrapped in double
// quotes.
class Recorder final : public XmlHandler {
 public:
  void startElement(const char* name, const char** attributes) override {
    std::string event = std::string("<") + name;
    // `attributes` alternates names and values and ends with a null pointer, hence the step of
    // two. An element without attributes has the null in first place and the loop does not run.
    for (const char** a = attributes; *a != nullptr; a += 2) {
      event += std::string(" ") + a[0] + "=" + a[1];
    }
    events.push_back(event + ">");
  }
  void endElement(const char* name) override { events.push_back(std::string("</") + name + ">"); }
  // `data` is used only together with `size`, so nothing here relies on a terminating NUL.
  void text(const char* data, std::size_t size) override {
    // Pieces of one run of text are joined, as a reader would.
    if (!events.empty() && events.back().front() == '"') {
      // Tag events start with '<', so a leading quote marks the last event as text. The new piece
      // goes in before the closing quote: "x " followed by "<" becomes "x <". A tag in between
      // starts a new text event, which keeps separate runs apart.
      events.back().insert(events.back().size() - 1, data, size);
    } else {
      events.push_back("\"" + std::string(data, size) + "\"");
    }
  }
  std::vector<std::string> events;
};

// The byte-order mark, XML declaration, comment and processing instruction leave no event. The
// three character references and the CDATA section join the surrounding text into the single run x
// <&> <y>, and <c/> yields both a start and an end.
TEST(XmlScreen, HandsTheDocumentToTheHandlerInOrder) {
  Recorder recorder;
  const XmlScreenResult result = screenXml(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><a k='v'><b>x &lt;&amp;&gt; "
      "<![CDATA[<y>]]></b><?pi data?><c/></a>",
      8, &recorder);
  ASSERT_TRUE(result.ok()) << describe(result, 8);
  const std::vector<std::string> expected = {"<a k=v>", "<b>",  "\"x <&> <y>\"", "</b>",
                                             "<c>",     "</c>", "</a>"};
  EXPECT_EQ(recorder.events, expected);
}

// A declared encoding is read as declared, and the handler always gets UTF-8; without one
// (or with UTF-8), XmlBytes::ANY hands on the bytes as they are.
TEST(XmlScreen, ReadsEachTextInItsEncoding) {
  struct Case {
    const char* what;
    std::string text;
    XmlBytes bytes;
    std::string expected;  // the text of <a>
  };
  // Little-endian UTF-16: a two-byte mark and eight characters of two bytes each, 18 bytes in all.
  // The character E9 00 must reach the handler as the UTF-8 bytes C3 A9.
  const std::string utf16le("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18);
  const std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xE9</a>";
  // The third case shows that the declaration wins over appearance: C3 A9 would be one character
  // in UTF-8, but as Latin-1 it is two, which become C3 83 and C2 A9.
  const Case cases[] = {
      {"Latin-1", latin1, XmlBytes::UTF8, "caf\xC3\xA9"},
      {"Latin-1 as bytes", latin1, XmlBytes::ANY, "caf\xC3\xA9"},
      {"Latin-1 bytes that look like UTF-8",
       "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xC3\xA9</a>", XmlBytes::UTF8,
       "\xC3\x83\xC2\xA9"},
      {"UTF-16", utf16le, XmlBytes::UTF8, "\xC3\xA9"},
      {"UTF-16 as bytes", utf16le, XmlBytes::ANY, "\xC3\xA9"},
      {"US-ASCII", "<?xml version='1.0' encoding='US-ASCII'?><a>x</a>", XmlBytes::UTF8, "x"},
      {"no declaration, as bytes", "<a>\xE9\xC3\xA9</a>", XmlBytes::ANY, "\xE9\xC3\xA9"},
      {"UTF-8 declared, as bytes", "<?xml version='1.0' encoding='UTF-8'?><a>\xE9</a>",
       XmlBytes::ANY, "\xE9"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    const XmlScreenResult result = screenXml(c.text, 8, &recorder, c.bytes);
    ASSERT_TRUE(result.ok()) << c.what << ": " << describe(result, 8);
    // Exactly three events are expected, so text delivered in several pieces passes only because
    // Recorder joins them.
    const std::vector<std::string> expected = {"<a>", "\"" + c.expected + "\"", "</a>"};
    EXPECT_EQ(recorder.events, expected) << c.what;
  }
  // The name comes back as written, with either kind of quote and with spaces around the equals
  // sign, whether or not the screen accepts that encoding.
  EXPECT_EQ(declaredEncoding("<?xml version='1.0' encoding = \"Latin-9\"?><a/>"), "Latin-9");
  EXPECT_EQ(declaredEncoding("\xEF\xBB\xBF<?xml version='1.0'?><a/>"), "");
  // An attribute called encoding on the root element is not an XML declaration and must not be
  // taken for one.
  EXPECT_EQ(declaredEncoding("<a encoding='x'/>"), "");
}

TEST(XmlScreen, StopsAtARefusalWithTheHandlerFedUpToIt) {
  // The handler is given every element up to the refusal; the verdict is the screen's.
  Recorder recorder;
  EXPECT_EQ(screenXml("<r><x/>" + nested("<a>", "</a>", 9) + "</r>", 8, &recorder).verdict,
            XmlVerdict::TOO_DEEP);
  EXPECT_EQ(recorder.events.front(), "<r>");
  // <r> is level 1, so the <a> elements fill levels 2 to 8, which is seven of them. The eighth
  // would be level 9 and is refused before the handler hears of it.
  EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "<a>"), 7);
}

// The plainest texts are read without the parser: the verdict and what the handler sees
// must be the parser's, for those and for the near misses that go on to the parser.
TEST(XmlScreen, ReadsThePlainestTextsAsTheParserDoes) {
  const std::string call =
      "<methodCall><methodName>sim.getHistory</methodName><params><param><value><double>30.0"
      "</double></value></param></params></methodCall>";
  struct Case {
    std::string text;
    std::size_t plain_to;  // its nesting, when the parser is not needed at that limit; 0: always
  };
  // A zero says that the quick path must decline, not that the text is bad: <a b='1'/> is good
  // XML. Some entries guard against a different result: a carriage return and line feed inside
  // text reach a handler as one line feed, so that text needs the parser, while the same pair
  // outside the root does not matter.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>" + call, 6},
      {"<?xml version='1.0'?>\n<a>\n<b>x y</b>\n<c/>\t</a>\n", 2},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<a>1</a>\r\n", 1},
      {"<?xml version='1.0' encoding='utf-8'?><ex:i8>-5</ex:i8>", 1},
      {"  <a><dateTime.iso8601>20261219T16:00:00</dateTime.iso8601><b-c_d/></a>  ", 2},
      {"<a>it's \"quoted\", 1 + 2 = 3; [x] {y} ~|^`</a>", 1},
      {nested("<a>", "</a>", 8), 8},
      // As many elements and texts as the plain reading notes for its handler, and more.
      {"<r>" + nested("<a/>", "", 31) + "</r>", 2},
      {"<r>" + nested("<a/>", "", 31) + "x</r>", 2},
      {"<r>" + nested("<a>x</a>", "", 40) + "</r>", 2},
      // Near misses: the parser decides, whatever it answers.
      {nested("<a>", "</a>", 9), 0},
      {nested("<a>", "</a>", 40), 0},
      {"<r>" + nested("<a/>", "", 3) + nested("<b>", "", 8) + "</r>", 0},
      {" <?xml version=\"1.0\"?><a/>", 0},
      {"<?xml version=\"1.1\"?><a/>", 0},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", 0},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>", 0},
      {"<?xml version='1.0' encoding='US-ASCII'?><a>x</a>", 0},
      {"<?xml version='1.0' encoding='UTF-16'?><a/>", 0},
      {"<?xml version='1.0' encoding='EBCDIC'?><a/>", 0},
      {"<?xml version='1.0' encoding='Utf-8'?><a/>", 0},
      {std::string("\xFF\xFE<\0a\0/\0>\0", 10), 0},
      {"<?xml version=\"1.0\" standalone=\"yes\"?><a/>", 0},
      {"<?xml version=\"1.0\"?><!DOCTYPE a><a/>", 0},
      {"<!-- c --><a/>", 0},
      {"<a><!-- c --></a>", 0},
      {"<a><?pi x?></a>", 0},
      {"<a><![CDATA[<b>]]></a>", 0},
      {"\xEF\xBB\xBF<a/>", 0},
      {"<a>gr\xC3\xBC\xC3\x9F</a>", 0},
      {"<a>x &amp; y</a>", 0},
      {"<a>x &#13; y</a>", 0},
      {"<a>x\r\ny</a>", 0},
      {"<a>x > y</a>", 0},
      {"<a>x ]]> y</a>", 0},
      {"<a>\x01</a>", 0},
      {std::string("<a>x\0y</a>", 10), 0},
      {"<a b='1'/>", 0},
      {"<a ></a>", 0},
      {"<a></a >", 0},
      {"<a></b>", 0},
      {"<a><b></a></b>", 0},
      {"<a>", 0},
      {"<a/><b/>", 0},
      {"<a/>x", 0},
      {"x<a/>", 0},
      {"", 0},
      {"   ", 0},
      {"<1a/>", 0},
      {"<_a/>", 0},
      {"<a" + std::string(70, 'b') + "/>", 0},
      {"</a>", 0},
      {"<a/", 0},
      {call.substr(0, call.size() - 1), 0},
  };
  // The second limit makes plain texts too deep: an entry of nesting 2 is read without the parser
  // at 8 but not at 1, while an entry of nesting 1 qualifies at both.
  for (const std::size_t depth : {std::size_t{8}, std::size_t{1}}) {
    for (const auto& c : cases) {
      const std::string& text = c.text;
      EXPECT_EQ(readsWithoutParser(text, depth), c.plain_to != 0 && c.plain_to <= depth) << text;
      // New recorders for each text and limit, since events left from an earlier case would spoil
      // the comparison.
      Recorder quick;
      Recorder parsed;
      const XmlScreenResult a = screenXml(text, depth, &quick);
      const XmlScreenResult b = screenXmlParsed(text, depth, &parsed);
      EXPECT_EQ(a.verdict, b.verdict) << text;
      EXPECT_EQ(a.reason, b.reason) << text;
      EXPECT_EQ(a.line, b.line) << text;
      // Compared for refused texts as well. If the quick path fed the handler before giving up,
      // the parser would then repeat those events and the lists would differ.
      EXPECT_EQ(quick.events, parsed.events) << text;
    }
  }
  // The handler is fed once, whole.
  Recorder recorder;
  ASSERT_TRUE(screenXml("<?xml version=\"1.0\"?>" + call, 8, &recorder).ok());
  // Six elements give twelve start and end events, and the method name and the number add two
  // texts. Counting from zero, the number follows <double> at index 8.
  EXPECT_EQ(recorder.events.size(), 14u);
  EXPECT_EQ(recorder.events[8], "\"30.0\"");
}

// A handler may screen another text while its own is being read (the thread's parser is
// busy then); both are read whole.
class Nesting final : public XmlHandler {
 public:
  // Wraps <x/> in an element of the same name and screens it with a limit of 1. <x/> is at level
  // 2, so each start tag of the outer text records one TOO_DEEP.
  void startElement(const char* name, const char**) override {
    inner.push_back(screenXml(std::string("<") + name + "><x/></" + name + ">", 1).verdict);
  }
  void endElement(const char*) override {}
  void text(const char*, std::size_t) override {}
  std::vector<XmlVerdict> inner;
};

TEST(XmlScreen, AHandlerMayScreenAnotherText) {
  Nesting nesting;
  // The outer text must still pass although both screenings started from inside it were refused:
  // each call keeps its own limit and verdict.
  EXPECT_TRUE(screenXml("<a><b/></a>", 8, &nesting).ok());
  EXPECT_EQ(nesting.inner, (std::vector<XmlVerdict>{XmlVerdict::TOO_DEEP, XmlVerdict::TOO_DEEP}));
  EXPECT_TRUE(screenXml("<a/>", 1).ok()) << "the thread's parser is free again";
}

}  // namespace
}  // namespace tolvan_support
