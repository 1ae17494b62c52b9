// The XML-RPC codec on the shared XML screen: what a request body is answered with (a
// result read back through the client's side, or a fault code), for the value types, the
// refusals, the introspection methods and answers that XML cannot carry.
#include "tolvan_wire/xmlrpc_codec.h"

#include "tolvan_wire/xmlrpc_reader.h"
#include "tolvan_wire/xmlrpc_writer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Value;

// Nesting limit for nearly every reading here. With nestedArrays(15) the deepest element is number
// 50: methodCall, params, param and value make 4, each array adds array, data and value, and the
// int is the last. That fits under 64, while 30 arrays reach 95 and must be refused.
constexpr std::size_t DEPTH = 64;

/// Answers its parameters as an array; "test.say" answers its string parameter's bytes
/// with a byte appended from the second (an int), so a test can make any string.
class Echo : public tq3_xmlrpc::Method {
 public:
  // Wraps the parameters even when there is one or none, so a call with one value comes back as an
  // array of one and a call without parameters as an empty array. Expected values in the tests
  // need the same wrapping.
  Value execute(const tq3_xmlrpc::Params& params) override {
    Value::Array items;
    for (std::size_t i = 0; i < params.size(); ++i) items.push_back(params.at(i));
    return Value(std::move(items));
  }
};

class Say : public tq3_xmlrpc::Method {
 public:
  // With a second parameter that is not a double, its int picks the last byte: 200 appends 0xC8,
  // which starts a UTF-8 sequence that nothing completes, and 1 appends a control character XML
  // 1.0 cannot hold.
  Value execute(const tq3_xmlrpc::Params& params) override {
    // Tested before the text is read, so on this path the first parameter is only a placeholder.
    // The infinity has to be made here because a request cannot carry one: the reader refuses both
    // inf and 1e999.
    if (params.size() > 1 && params.at(1).type() == Value::Type::DOUBLE) {
      return Value(params.getDouble(1) * 1e308 * 10);  // overflows to infinity
    }
    // With no parameters this read fails, which is how the tests get a TYPE fault raised by a
    // method and not by the parser.
    std::string text = params.getString(0);
    if (params.size() > 1) text += static_cast<char>(params.getInt(1));
    return Value(text);
  }
};

class Codec : public ::testing::Test {
 protected:
  // The registry is one shared instance, so both methods are added once, before the first test of
  // the suite, and stay for all of them.
  static void SetUpTestSuite() {
    tq3_xmlrpc::Registry::instance().add("test.echo", boost::make_shared<Echo>());
    tq3_xmlrpc::Registry::instance().add("test.say", boost::make_shared<Say>());
  }
  // Takes the two names out again, so tests that run later in the same process do not find them in
  // the shared registry.
  static void TearDownTestSuite() {
    tq3_xmlrpc::Registry::instance().remove("test.echo");
    tq3_xmlrpc::Registry::instance().remove("test.say");
  }
};

// Both arguments go in unescaped, which lets a test pass broken markup on purpose; a caller that
// wants a well-formed body must escape its own text. The XML declaration at the front is 21
// characters long, and the DOCTYPE case below cuts it off by that length.
std::string call(const std::string& method, const std::string& params) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" +
         params + "</params></methodCall>";
}

// The text lands directly inside the value element, so it can be a typed element, bare text or
// something malformed.
std::string echo(const std::string& value) {
  return call("test.echo", "<param><value>" + value + "</value></param>");
}

/// The fault code of an answer, or 0 for a result.
int faultCode(const std::string& answer) {
  // Matches the writer's output byte for byte, with no whitespace and the code as an i4. If the
  // writer's layout changes, this must change too, or every fault would be taken for a result.
  const std::string marker = "<name>faultCode</name><value><i4>";
  const std::size_t at = answer.find(marker);
  if (at == std::string::npos) return 0;
  // The number parsing stops at the first character that is not a digit, so the closing tags after
  // the code do no harm.
  return std::stoi(answer.substr(at + marker.size()));
}

std::string repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// The opening and closing halves must be repeated equally often to stay balanced. Depth 2 gives an
// array holding an array holding the int 1, and depth 0 just the int.
std::string nestedArrays(int depth) {
  return echo(repeat("<array><data><value>", depth) + "<int>1</int>" +
              repeat("</value></data></array>", depth));
}

// Each value passes through the request reader, the method, the answer writer and the client's
// reader. Comparing with a Value built in C++, not with the request text, lets several spellings
// stand for one value and catches a loss at any stage.
TEST_F(Codec, ReadsEveryValueTypeAndWritesItBack) {
  struct Case {
    const char* what;
    std::string value;
    Value expected;
  };
  // Filled in the opposite order to the struct case's XML, so the comparison must not depend on
  // the order of members. The name with an ampersand checks that member names are escaped as well
  // as values.
  Value::Struct members;
  members.emplace("a", Value(Value::Int(1)));
  members.emplace("b & c", Value(Value::Array{Value("x"), Value()}));
  const Case cases[] = {
      {"int", "<int>-42</int>", Value(Value::Int(-42))},
      {"i4 with spaces and a plus", "<i4> +7 </i4>", Value(Value::Int(7))},
      {"int at its least", "<int>-2147483648</int>", Value(Value::Int(INT32_MIN))},
      {"int at its most", "<int>2147483647</int>", Value(Value::Int(INT32_MAX))},
      {"i8 at its least", "<i8>-9223372036854775808</i8>", Value(Value::I8(INT64_MIN))},
      {"ex:i8 at its most", "<ex:i8>9223372036854775807</ex:i8>", Value(Value::I8(INT64_MAX))},
      {"boolean", "<boolean>1</boolean>", Value(true)},
      {"double", "<double>-0.25</double>", Value(-0.25)},
      {"double with an exponent", "<double>1e-05</double>", Value(1e-05)},
      {"double with a plus and no leading digit", "<double>+.5</double>", Value(0.5)},
      {"double, large", "<double>1.5e300</double>", Value(1.5e300)},
      {"string with markup", "<string>&lt;a &amp; b&gt; \xC3\xBC</string>",
       Value("<a & b> \xC3\xBC")},
      {"string with a carriage return", "<string>a&#13;b</string>", Value("a\rb")},
      {"a bare value is a string", " plain ", Value(" plain ")},
      {"empty string", "<string/>", Value("")},
      {"nil", "<nil/>", Value()},
      {"ex:nil", "<ex:nil/>", Value()},
      {"struct",
       "<struct><member><name>b &amp; c</name><value><array><data><value>x</value>"
       "<value><nil/></value></data></array></value></member><member><name>a</name>"
       "<value><int>1</int></value></member></struct>",
       Value(members)},
      {"empty array", "<array><data/></array>", Value(Value::Array{})},
      {"a string longer than an answer's first kilobyte, markup at its end",
       "<string>" + std::string(1500, 'a') + "&lt;&amp;</string>",
       Value(std::string(1500, 'a') + "<&")},
      {"many values, markup across every few hundred bytes",
       "<array><data>" + repeat("<value>b&lt;&gt;</value>", 300) + "</data></array>",
       Value(Value::Array(300, Value("b<>")))},
      {"whitespace between elements",
       "\n <array>\n <data>\n <value><int>2</int></value>\n"
       " </data>\n </array>\n",
       Value(Value::Array{Value(Value::Int(2))})},
  };
  for (const auto& c : cases) {
    const std::string answer = answerXmlRpc(echo(c.value), DEPTH);
    const auto result = decodeResponse(answer, DEPTH);
    // Must be an assertion that ends the test, since the next line dereferences the result.
    ASSERT_TRUE(result) << c.what << ": " << answer;
    EXPECT_EQ(*result, Value(Value::Array{c.expected})) << c.what << ": " << answer;
  }
}

// Code 0 in the table stands for a normal result; the first three cases use it to pin down what
// must still be accepted next to the refusals.
TEST_F(Codec, AnswersWhatItCannotReadWithAFault) {
  struct Case {
    const char* what;
    std::string body;
    int code;
  };
  // This method is not registered by the fixture. The bodies made from it are refused while being
  // read, so the lookup is never reached.
  const std::string get_status = call("getStatus", "");
  // Some cases depend on exact lengths or fine distinctions. The NUL case gives its length, 18,
  // because a string built from a plain literal would end at the NUL. Well-formed base64 and
  // dateTime get TYPE, as known but unsupported types, while base64 with a stray character is
  // PARSE. The integer limits are tried one past each end, and i8 also far beyond it.
  const Case cases[] = {
      {"a byte-order mark is fine", "\xEF\xBB\xBF" + call("test.echo", ""), 0},
      {"no params element is fine", "<methodCall><methodName>test.echo</methodName></methodCall>",
       0},
      {"fifteen levels of arrays", nestedArrays(15), 0},
      {"DOCTYPE", "<?xml version=\"1.0\"?><!DOCTYPE methodCall>" + get_status.substr(21),
       fault_code::REFUSED},
      {"entity declaration",
       "<!DOCTYPE m [<!ENTITY e \"x\">]><methodCall><methodName>&e;</methodName></methodCall>",
       fault_code::REFUSED},
      {"an undeclared entity", echo("<string>&e;</string>"), fault_code::PARSE},
      {"a NUL byte", echo(std::string("<string>\0</string>", 18)), fault_code::REFUSED},
      {"too deep", nestedArrays(30), fault_code::LIMIT},
      {"elements too deep", call("test.echo", repeat("<a>", 3000) + repeat("</a>", 3000)),
       fault_code::LIMIT},
      {"truncated", get_status.substr(0, get_status.size() - 5), fault_code::PARSE},
      {"empty", "", fault_code::PARSE},
      {"not XML", "not xml at all", fault_code::PARSE},
      {"invalid UTF-8 in a string", echo("<string>\xC3\x28</string>"), fault_code::PARSE},
      {"i8 with a colon", echo("<i8>1:</i8>"), fault_code::PARSE},
      {"i8 with letters", echo("<i8>x</i8>"), fault_code::PARSE},
      {"i8 empty", echo("<i8></i8>"), fault_code::PARSE},
      {"i8 only a sign", echo("<i8>-</i8>"), fault_code::PARSE},
      {"i8 two signs", echo("<i8>+-1</i8>"), fault_code::PARSE},
      {"i8 one past its most", echo("<i8>9223372036854775808</i8>"), fault_code::PARSE},
      {"i8 far out of range", echo("<i8>9223372036854775807999</i8>"), fault_code::PARSE},
      {"int one past its most", echo("<int>2147483648</int>"), fault_code::PARSE},
      {"i4 one past its least", echo("<i4>-2147483649</i4>"), fault_code::PARSE},
      {"int in hexadecimal", echo("<int>0x10</int>"), fault_code::PARSE},
      {"boolean 2", echo("<boolean>2</boolean>"), fault_code::PARSE},
      {"double inf", echo("<double>inf</double>"), fault_code::PARSE},
      {"double nan", echo("<double>nan</double>"), fault_code::PARSE},
      {"double two signs", echo("<double>+-1.5</double>"), fault_code::PARSE},
      {"double without digits", echo("<double>-.e5</double>"), fault_code::PARSE},
      {"double beyond range", echo("<double>1e999</double>"), fault_code::PARSE},
      {"double in hexadecimal", echo("<double>0x1p3</double>"), fault_code::PARSE},
      {"base64", echo("<base64>AAAA</base64>"), fault_code::TYPE},
      {"dateTime", echo("<dateTime.iso8601>20261219T00:00:00</dateTime.iso8601>"),
       fault_code::TYPE},
      {"base64 with other characters", echo("<base64>A*A</base64>"), fault_code::PARSE},
      {"an unknown type", echo("<float>1</float>"), fault_code::PARSE},
      {"two types in a value", echo("<int>1</int><int>2</int>"), fault_code::PARSE},
      {"text beside a type", echo("x<int>1</int>"), fault_code::PARSE},
      {"a member without a value", echo("<struct><member><name>a</name></member></struct>"),
       fault_code::PARSE},
      {"an array without data", echo("<array/>"), fault_code::PARSE},
      {"no methodName", "<methodCall><params/></methodCall>", fault_code::PARSE},
      {"another root", "<methodResponse/>", fault_code::PARSE},
      {"an element inside a string", echo("<string><b/></string>"), fault_code::PARSE},
      {"unknown method", call("no.such", ""), fault_code::NO_SUCH_METHOD},
      {"a method's parameter error", call("test.say", ""), fault_code::TYPE},
      {"an answer with invalid UTF-8",
       call("test.say",
            "<param><value>a</value></param><param><value><int>200</int></value>"
            "</param>"),
       fault_code::INTERNAL},
      {"an answer with a control character",
       call("test.say",
            "<param><value>a</value></param><param><value><int>1</int></value>"
            "</param>"),
       fault_code::INTERNAL},
      {"an infinite answer",
       call("test.say",
            "<param><value>a</value></param><param><value><double>1</double>"
            "</value></param>"),
       fault_code::INTERNAL},
  };
  for (const auto& c : cases) {
    const std::string answer = answerXmlRpc(c.body, DEPTH);
    // Even an empty or garbled body must be answered with a complete response document, never with
    // nothing.
    ASSERT_NE(answer.find("</methodResponse>"), std::string::npos) << c.what;
    EXPECT_EQ(faultCode(answer), c.code) << c.what << ": " << answer;
    // Whatever the fault quotes, the answer is well-formed and the client reads it as one.
    EXPECT_EQ(decodeResponse(answer, DEPTH).has_value(), c.code == 0) << c.what << ": " << answer;
  }
}

// The list must hold the methods registered by the fixture and the built-in system ones alike,
// which shows both are served from one view of the registry.
TEST_F(Codec, AnswersTheIntrospectionMethods) {
  // Uses a non-fatal check because a fatal one cannot return from a lambda that yields a value;
  // when decoding fails, a nil Value stands in and the caller's comparison fails too.
  const auto result = [](const std::string& body) {
    const std::string answer = answerXmlRpc(body, DEPTH);
    const auto value = decodeResponse(answer, DEPTH);
    EXPECT_TRUE(value) << answer;
    return value ? *value : Value();
  };
  const auto named = [](const std::string& method, const std::string& name) {
    return call(method, "<param><value><string>" + name + "</string></value></param>");
  };
  // Kept as a copy, since the Value it is taken from is a temporary that is gone after this
  // statement.
  const Value::Array names = result(call("system.listMethods", "")).asArray();
  // Value is compared through its string here, so the order required is that of the names' bytes.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const Value& a, const Value& b) {
    return a.asString() < b.asString();
  }));
  for (const char* name : {"test.echo", "system.listMethods", "system.methodHelp",
                           "system.methodSignature", "system.methodExist"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), Value(name)), names.end()) << name;
  }
  EXPECT_EQ(result(named("system.methodExist", "test.echo")), Value(true));
  // Asking whether an unknown method exists is a valid question answered with false, whereas
  // asking for its help, further down, is a fault.
  EXPECT_EQ(result(named("system.methodExist", "no.such")), Value(false));
  // A method without a description: no help, an unknown signature.
  EXPECT_EQ(result(named("system.methodHelp", "test.echo")), Value(""));
  // An unknown signature is the plain string "undef", not an empty array, so a client has to check
  // the type before reading signatures.
  EXPECT_EQ(result(named("system.methodSignature", "test.echo")), Value("undef"));
  // The outer array lists the signatures and each inner one starts with the return type:
  // methodExist returns a boolean and takes a string.
  EXPECT_EQ(result(named("system.methodSignature", "system.methodExist")),
            Value(Value::Array{Value(Value::Array{Value("boolean"), Value("string")})}));
  EXPECT_EQ(faultCode(answerXmlRpc(named("system.methodHelp", "no.such"), DEPTH)),
            fault_code::NO_SUCH_METHOD);
  EXPECT_EQ(faultCode(answerXmlRpc(call("system.methodHelp", ""), DEPTH)), fault_code::TYPE);
  // Parameters a method does not read are ignored, as everywhere.
  EXPECT_EQ(result(named("system.listMethods", "x")), result(call("system.listMethods", "")));
  EXPECT_EQ(result(named("system.methodExist", "test.echo")), Value(true));
}

// Covers the client's writer against the server's reader. The values are ones a careless writer
// would spoil: markup to escape, 2^40, which does not fit in 32 bits, and 0.1, which needs enough
// digits to come back as the same double.
TEST_F(Codec, WritesCallsTheServerReads) {
  const std::vector<Value> params = {Value("<&>"), Value(Value::I8(int64_t{1} << 40)), Value(0.1),
                                     Value(false)};
  const std::string answer = answerXmlRpc(encodeCall("test.echo", params), DEPTH);
  const auto result = decodeResponse(answer, DEPTH);
  ASSERT_TRUE(result) << answer;
  EXPECT_EQ(*result, Value(Value::Array(params.begin(), params.end())));
  // The byte 0xFF cannot occur in UTF-8, so encoding throws and no call is produced for the caller
  // to send.
  EXPECT_THROW(encodeCall("test.echo", {Value("\xFF")}), std::invalid_argument);
}

// The client's reader gives a value only for a response with exactly one result. Faults, calls and
// damaged answers all come back empty, so a caller cannot tell them apart by this return value
// alone.
TEST_F(Codec, ReadsOnlyResultsAsAnswers) {
  const std::string head = "<?xml version=\"1.0\"?><methodResponse>";
  struct Case {
    const char* what;
    std::string body;
    bool result;
  };
  const Case cases[] = {
      {"a result",
       head + "<params><param><value><i4>1</i4></value></param></params>"
              "</methodResponse>",
       true},
      {"a fault",
       head + "<fault><value><struct><member><name>faultCode</name><value><i4>1"
              "</i4></value></member></struct></value></fault></methodResponse>",
       false},
      {"two results",
       head + "<params><param><value>a</value></param><param><value>b</value>"
              "</param></params></methodResponse>",
       false},
      {"no result", head + "<params/></methodResponse>", false},
      {"a call", call("getStatus", ""), false},
      {"a DOCTYPE",
       "<!DOCTYPE a>" + head +
           "<params><param><value>a</value></param></params>"
           "</methodResponse>",
       false},
      {"truncated", head + "<params><param><value>a</value>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeResponse(c.body, DEPTH).has_value(), c.result) << c.what;
  }
}

// What a call's reading gives, in one string, so two readings compare at once.
std::string reading(const tolvan_support::XmlScreenResult& verdict, const XmlRpcMessage& call) {
  // The limit passed here only serves the description. Both readings use the same one, so it
  // cannot cause a difference even when they were read with another depth.
  std::string text = tolvan_support::describe(verdict, DEPTH) + "|" + call.error + "|" +
                     (call.unsupported ? "unsupported|" : "|") + call.method;
  // Parameters are compared by their written form, which keeps the whole reading in one string
  // that a failed assertion can print.
  for (const Value& param : call.params) {
    try {
      text += "|" + resultResponse(param);
    } catch (const Unwritable&) {
      // A parameter may hold text the writer rejects. The marker lets the comparison go on, though
      // two different unwritable values then look alike.
      text += "|unwritable";
    }
  }
  return text;
}

// Each call, every prefix of it, and it with each byte dropped or replaced by one that
// changes what it means: the plain reading of a call (which skips the screen) must read
// every one as the screened reading does, whether it takes it or leaves it to the screen.
TEST_F(Codec, ThePlainReadingOfACallReadsAsTheScreenedOne) {
  // Chosen to vary what a fast reader could get wrong: quote style, line ends, whitespace between
  // elements and inside strings, empty strings, signs and exponents, and parameters that are
  // present, empty or left out.
  const std::vector<std::string> calls = {
      call("getStatus", ""),
      std::string("<?xml version='1.0'?>\n<methodCall>\n<methodName>getStatus</methodName>\n"
                  "<params>\n<param>\n<value><double>30.5</double></value>\n</param>\n"
                  "</params>\n</methodCall>\n"),
      call("sim.getHistory",
           "<param><value><double>30</double></value></param><param><value>"
           "<double>-1.25e2</double></value></param>"),
      call("sim.getEvents",
           "<param><value><int>+7</int></value></param><param><value><i4>"
           "-2147483648</i4></value></param>"),
      call("a.b",
           "<param><value><string> x\ty\nz </string></value></param><param><value>"
           "<string></string></value></param>"),
      call("x",
           "<param><value><boolean>1</boolean></value></param><param><value><nil/>"
           "</value></param>"),
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<methodCall><methodName>m"
                  "</methodName><params/></methodCall>\r\n"),
      "<methodCall><methodName>m</methodName></methodCall>",
  };
  // Built from a list of characters so that the final NUL counts as one of the six; a string
  // literal would stop before it.
  const std::string replacements = {' ', '<', '/', '\r', '9', '\0'};
  for (const std::string& body : calls) {
    // A body of n bytes yields 1 + 8n variants: itself, then for each position one prefix, one
    // deletion and six replacements. The shortest call, 51 bytes, gives 409, and five depths make
    // that 2045 comparisons, so a longer call in the list costs noticeably more time.
    std::vector<std::string> variants = {body};
    for (std::size_t i = 0; i < body.size(); ++i) {
      // Position 0 gives the empty body; the full body is already the first entry.
      variants.push_back(body.substr(0, i));
      variants.push_back(body.substr(0, i) + body.substr(i + 1));
      for (const char c : replacements) {
        std::string changed = body;
        changed[i] = c;
        variants.push_back(changed);
      }
    }
    // A typed parameter sits at depth 5, below methodCall, params, param and value. Limit 4 is
    // therefore one too few and 5 just enough, while 1 and 2 cut off near the method name, so both
    // readings must agree on exactly where the limit strikes.
    for (const std::size_t depth :
         {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{5}, DEPTH}) {
      for (const std::string& variant : variants) {
        // Fresh messages for each variant, so nothing left from an earlier reading can hide or
        // fake a difference.
        XmlRpcMessage plain;
        XmlRpcMessage screened;
        const auto plain_verdict = readXmlRpc(variant, depth, XmlRpcRoot::CALL, &plain);
        const auto screened_verdict =
            readXmlRpcScreened(variant, depth, XmlRpcRoot::CALL, &screened);
        // Compares verdict, error, method and parameters together, so the plain reading must also
        // fail with the same words. The first mismatch ends the test, which avoids thousands of
        // repeated failures from one cause.
        ASSERT_EQ(reading(plain_verdict, plain), reading(screened_verdict, screened))
            << "depth " << depth << ", body: " << variant;
      }
    }
  }
}

}  // namespace
}  // namespace tolvan_sim
