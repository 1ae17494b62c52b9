/*
 * Checks how program arguments are read from a Boost property tree and from an XML file, and how
 * bad input is refused. A table of cases pairs a small tree with a getter and expects either the
 * value as text or part of a PlatformError message. A round trip feeds the builder's tree back to
 * the reader. The file tests write a temporary file, load it with readArgTreeFile and read values
 * through ArgProviderXml, while refusalOf turns a refusal into text to search. The fixture gives
 * each file test its own path and removes it afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tq3_program_api/arg_provider.h"

namespace {

using tq3_program_api::ArgProviderXml;
using tq3_program_api::ArgTreeBuilder;
using tq3_program_api::Load;
using tq3_program_api::PlatformError;
using tq3_program_api::ptree;

// The order matters as well as the names: loadArg numbers the fields in this order, and the table
// expects Load::values() to return them as 1 to 10.
const char* const FIELDS[] = {"mass", "x", "y", "z", "xx", "yy", "zz", "xy", "xz", "yz"};

/// A load argument with the ten fields 1..10, minus `missing`, with `bad` as text of `at`.
ptree loadArg(const std::string& type, const std::string& missing = "", const std::string& at = "",
              const std::string& bad = "") {
  ptree arg;
  // An empty type leaves the attribute off, which gives the table its untyped arguments.
  if (!type.empty()) {
    arg.put("<xmlattr>.type", type);
  }
  int n = 1;
  for (const char* field : FIELDS) {
    // This compares content, since `at` is a std::string, and the default empty `at` matches no
    // field. The count goes on even for a field that is left out, so the others keep their
    // numbers: without xy, yz is still 10.
    const std::string text = field == at ? bad : std::to_string(n);
    ++n;
    if (field != missing) {
      arg.add_child(field, ptree(text));
    }
  }
  return arg;
}

// Appends rather than setting by path, so that all arguments can share the key "arg". Their order
// in the vector becomes their index in the getters.
ptree withArgs(const std::vector<ptree>& args) {
  ptree tree;
  for (const auto& a : args) {
    tree.push_back(ptree::value_type("arg", a));
  }
  return tree;
}

/// One read from one tree: either the text of the value read, or a part of the error.
struct Case {
  // Ends up in the gtest name, so it must be unique in the table and hold only letters, digits and
  // underscores.
  std::string name;
  ptree tree;
  // Turns the result of its getter into text, so that one table can cover several types. A
  // PlatformError from the getter has to pass through, because the test catches it.
  std::function<std::string(const ArgProviderXml&)> read;
  std::string value;  ///< expected result, when no error is expected
  std::string error;  ///< expected part of the PlatformError message
};

std::string str(bool b) { return b ? "true" : "false"; }
// Joins the values without a separator and drops fractions, which is enough for loadArg's whole
// numbers: 1 to 10 give 12345678910.
std::string loadText(const Load& l) {
  std::string out;
  for (double v : l.values()) {
    out += std::to_string(static_cast<int>(v));
  }
  return out;
}

const auto BOOL0 = [](const ArgProviderXml& a) { return str(a.getBool(0)); };
const auto INT0 = [](const ArgProviderXml& a) { return std::to_string(a.getInt(0)); };
const auto INT1 = [](const ArgProviderXml& a) { return std::to_string(a.getInt(1)); };
const auto DOUBLE0 = [](const ArgProviderXml& a) { return std::to_string(a.getDouble(0)); };
const auto STRING0 = [](const ArgProviderXml& a) { return a.getString(0); };
const auto LOAD0 = [](const ArgProviderXml& a) { return loadText(a.getLoad(0)); };
const auto LOAD1 = [](const ArgProviderXml& a) { return loadText(a.getLoad(1)); };
// Only an absent argument gives "none". A malformed one must throw instead of passing as absent,
// which the row OptionalLoadMalformed checks.
const auto OPTIONAL_LOAD1 = [](const ArgProviderXml& a) {
  const auto load = a.getLoadOptional(1);
  return load ? loadText(*load) : std::string("none");
};

ptree raw(const std::string& text, const std::string& type = "") {
  return ArgTreeBuilder().addRaw(text, type).tree();
}

std::vector<Case> cases() {
  // Only "arg" children may count towards the index. With the note between 7 and 8, index 1 has to
  // be the 8; counting every child would land on the note.
  ptree mixed = raw("7", "int");
  mixed.add_child("note", ptree("not an argument"));
  mixed.push_back(ptree::value_type("arg", ptree("8")));

  // A row is name, tree, getter, expected value and expected error, with one of the last two
  // empty. The int rows sit on both sides of the 32-bit limits: 2147483647 reads, 2147483648 is
  // refused. The long row of nines overflows 64 bits too and must still be reported as out of
  // range, not as text that is no int. Whitespace around an int is dropped, but spaces in a string
  // are kept. In rows without a type, the getter decides how the text is read.
  return {
      // Good trees.
      {"BoolTyped", raw("true", "bool"), BOOL0, "true", ""},
      {"BoolDigits", raw("0"), BOOL0, "false", ""},
      {"BoolOne", raw("1", "bool"), BOOL0, "true", ""},
      {"IntMin", raw("-2147483648", "int"), INT0, "-2147483648", ""},
      {"IntMax", raw("2147483647"), INT0, "2147483647", ""},
      {"IntPaddedByXml", raw("\n  42\n"), INT0, "42", ""},
      {"DoubleExponent", raw("-2.5e3", "double"), DOUBLE0, "-2500.000000", ""},
      {"StringKeepsSpaces", raw(" a  b ", "string"), STRING0, " a  b ", ""},
      {"StringUntyped", raw("12"), STRING0, "12", ""},
      {"LoadTyped", withArgs({loadArg("load")}), LOAD0, "12345678910", ""},
      {"LoadUntyped", withArgs({loadArg("")}), LOAD0, "12345678910", ""},
      {"OtherChildrenIgnored", mixed, INT1, "8", ""},
      {"OptionalLoadAbsent", raw("1", "int"), OPTIONAL_LOAD1, "none", ""},
      {"OptionalLoadPresent", withArgs({ptree("1"), loadArg("load")}), OPTIONAL_LOAD1,
       "12345678910", ""},
      // Bad trees.
      {"Missing", withArgs({ptree("1"), ptree("2")}),
       [](const ArgProviderXml& a) { return std::to_string(a.getInt(2)); }, "",
       "argument 2: missing (2 arguments given)"},
      {"MissingOfNone", ptree(), INT0, "", "argument 0: missing (0 arguments given)"},
      {"IntLetters", raw("abc"), INT0, "", "argument 0: expected an int, got 'abc'"},
      {"IntTrailingJunk", raw("12abc", "int"), INT0, "", "expected an int, got '12abc'"},
      {"IntFraction", raw("1.5"), INT0, "", "expected an int, got '1.5'"},
      {"IntEmpty", raw(""), INT0, "", "expected an int, got ''"},
      {"IntTooBig", raw("2147483648"), INT0, "", "outside 32 bits"},
      {"IntTooSmall", raw("-2147483649"), INT0, "", "outside 32 bits"},
      {"IntFarTooBig", raw("99999999999999999999999"), INT0, "", "outside 32 bits"},
      {"IntFromLoad", withArgs({loadArg("load")}), INT0, "", "argument 0: is a load, not an int"},
      {"StringFromInt", raw("3", "int"), STRING0, "", "argument 0: is an int, not a string"},
      {"UnknownType", raw("3", "float"), INT0, "", "argument 0: unknown type 'float'"},
      {"BoolWord", raw("yes"), BOOL0, "", "argument 0: expected a bool, got 'yes'"},
      {"BoolCapitals", raw("TRUE", "bool"), BOOL0, "", "expected a bool, got 'TRUE'"},
      {"DoubleJunk", raw("1.5x"), DOUBLE0, "", "argument 0: expected a double, got '1.5x'"},
      {"LoadFieldMissing", withArgs({ptree("1"), loadArg("load", "xy")}), LOAD1, "",
       "argument 1: load field 'xy' missing"},
      {"LoadFieldJunk", withArgs({loadArg("", "", "x", "abc")}), LOAD0, "",
       "argument 0: load field 'x': expected a number, got 'abc'"},
      {"LoadFromText", raw("1.5"), LOAD0, "", "argument 0: load field 'mass' missing"},
      {"OptionalLoadMalformed", withArgs({ptree("1"), loadArg("load", "mass")}), OPTIONAL_LOAD1, "",
       "argument 1: load field 'mass' missing"},
  };
}

class ArgProviderTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(ArgProviderTableTest, ReadsOrRefuses) {
  const Case& c = GetParam();
  // Built outside the try block, so a throw from the constructor fails the test: a bad argument
  // must be refused when it is read, not when the tree is handed over.
  const ArgProviderXml args(c.tree);
  // An empty error text selects the value check, so a row that expects a refusal needs a non-empty
  // one.
  if (c.error.empty()) {
    EXPECT_EQ(c.read(args), c.value);
    return;
  }
  try {
    const std::string got = c.read(args);
    ADD_FAILURE() << "read '" << got << "', expected an error containing: " << c.error;
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ArgProviderTableTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

TEST(ArgTreeBuilderTest, WhatItBuildsReadsBackExactly) {
  // These doubles are compared for exact equality below, so the builder's text must carry enough
  // digits to bring back values such as 0.1 and 1e-9, which have no exact binary form.
  const Load load = Load::fromValues({1.25, 0.1, -0.2, 0.3, 1e-3, 2e-3, 3e-3, 0, 0, 1e-9});
  const ArgProviderXml args(ArgTreeBuilder()
                                .addBool(true)
                                .addInt(-17)
                                .addDouble(0.1)
                                .addString("suction cup")
                                .addLoad(load)
                                .addLoad(Load())
                                .tree());
  ASSERT_EQ(args.getArgCount(), 6u);
  EXPECT_TRUE(args.getBool(0));
  EXPECT_EQ(args.getInt(1), -17);
  EXPECT_EQ(args.getDouble(2), 0.1);
  EXPECT_EQ(args.getString(3), "suction cup");
  EXPECT_EQ(args.getLoad(4).values(), load.values());
  EXPECT_TRUE(args.getLoad(4).valid());
  // A default Load has to come back as ten zeros, not as a missing argument.
  EXPECT_EQ(args.getLoad(5).values(), (std::array<double, 10>{}));
  EXPECT_THROW(args.getInt(0), PlatformError) << "typed as bool";
}

class ArgFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A unique name: several runs of this test may share the machine.
    std::string pattern = ::testing::TempDir() + "platform_args_XXXXXX";
    // mkstemp replaces the six X in place, so it needs the writable, null-terminated buffer that
    // data() gives on a non-const string. It also creates and opens the file; only the name is
    // needed, so the descriptor is closed at once.
    const int fd = mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  // The result is ignored because a test may already have removed the file itself.
  void TearDown() override { std::remove(path_.c_str()); }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // reader opens it. Earlier content is replaced, and the string is written by its length, so NUL
  // bytes get through.
  void write(const std::string& text) { std::ofstream(path_) << text; }

  std::string path_;
};

TEST_F(ArgFileTest, ReadsTheArgsRoot) {
  write(
      "<?xml version=\"1.0\"?>\n"
      "<args>\n"
      "  <arg type=\"int\">2</arg>\n"
      "  <arg type=\"load\"><mass>1.5</mass><x>0</x><y>0</y><z>0.1</z><xx>0</xx><yy>0</yy>"
      "<zz>0</zz><xy>0</xy><xz>0</xz><yz>0</yz></arg>\n"
      "</args>\n");
  const ArgProviderXml args(tq3_program_api::readArgTreeFile(path_));
  // The line breaks and indentation between the elements must not count as arguments.
  ASSERT_EQ(args.getArgCount(), 2u);
  EXPECT_EQ(args.getInt(0), 2);
  EXPECT_EQ(args.getLoad(1).mass(true).d(true), 1.5);
  EXPECT_EQ(args.getLoad(1).cog(true).z(true).d(true), 0.1);
}

TEST_F(ArgFileTest, RefusesUnreadableFiles) {
  write("");
  EXPECT_THROW(tq3_program_api::readArgTreeFile(path_), PlatformError) << "empty";
  write("<params><arg>1</arg></params>");
  EXPECT_THROW(tq3_program_api::readArgTreeFile(path_), PlatformError) << "wrong root";
  write("<args><arg>1</arg>");
  EXPECT_THROW(tq3_program_api::readArgTreeFile(path_), PlatformError) << "malformed";
  // Nothing an argument file needs, and what a tree parser would take unchecked.
  write("<!DOCTYPE args [<!ENTITY e \"2\">]><args><arg type=\"int\">&e;</arg></args>");
  EXPECT_THROW(tq3_program_api::readArgTreeFile(path_), PlatformError) << "declaration";
  // The explicit length keeps the NUL and what follows it. Without it the string would end after
  // the 2, and the file would be refused as malformed instead.
  write(std::string("<args><arg type=\"int\">2\0</arg></args>", 37));
  EXPECT_THROW(tq3_program_api::readArgTreeFile(path_), PlatformError) << "NUL byte";
  // The first three bytes are the UTF-8 byte order mark, which must not be taken for text before
  // the root.
  write("\xEF\xBB\xBF<args><arg type=\"int\">2</arg></args>");
  EXPECT_EQ(ArgProviderXml(tq3_program_api::readArgTreeFile(path_)).getInt(0), 2) << "BOM";
  std::remove(path_.c_str());
  EXPECT_THROW(tq3_program_api::readArgTreeFile(path_), PlatformError) << "no such file";
}

// The root counts as the first level, so the loops add depth - 1 elements: nested(3) holds two n
// elements inside args.
std::string nested(std::size_t depth) {
  std::string text = "<args>";
  for (std::size_t i = 1; i < depth; ++i) text += "<n>";
  for (std::size_t i = 1; i < depth; ++i) text += "</n>";
  return text + "</args>";
}

// Returns the message of the PlatformError, or an empty string when the file was read, so
// comparing with "" checks for acceptance. Other exceptions pass through and fail the test.
std::string refusalOf(const std::string& path) {
  try {
    tq3_program_api::readArgTreeFile(path);
  } catch (const PlatformError& e) {
    return e.what();
  }
  return "";
}

TEST_F(ArgFileTest, RefusesWhatCouldHangOrExhaustTheReader) {
  // A FIFO nobody writes: opening it must not block.
  std::remove(path_.c_str());
  // mkfifo fails on a path that exists, so the fixture's file had to be removed first.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_NE(refusalOf(path_).find("is not a regular file"), std::string::npos);
  // The FIFO must be gone before the next write(), which would otherwise block opening it with no
  // reader.
  std::remove(path_.c_str());
  // An endless device and a folder.
  EXPECT_NE(refusalOf("/dev/zero").find("is not a regular file"), std::string::npos);
  EXPECT_NE(refusalOf(::testing::TempDir()).find("is not a regular file"), std::string::npos);
  // Larger than the cap, even if it were well formed.
  write("<args>" + std::string(tq3_program_api::MAX_ARG_FILE_BYTES, ' ') + "</args>");
  // The padding alone is as long as the cap, and the two tags put the file 13 bytes above it.
  EXPECT_NE(refusalOf(path_).find("larger than"), std::string::npos);
}

TEST_F(ArgFileTest, RefusesDeepNestingBeforeParsing) {
  write(nested(50000));  // would overflow the parser's stack
  EXPECT_NE(refusalOf(path_).find("nested deeper than"), std::string::npos);
  std::string unclosed;
  // At 9 bytes each, these tags make 450,000 bytes. With a size cap below that, the file could be
  // refused for its size and not for its nesting.
  for (int i = 0; i < 50000; ++i) unclosed += "<a x='1'>";
  write(unclosed);  // never closed: nests just as deep
  EXPECT_NE(refusalOf(path_).find("nested deeper than"), std::string::npos);
  // This and the next write pin the limit from both sides: one level too many is refused, the
  // limit itself reads.
  write(nested(tq3_program_api::MAX_ARG_TREE_DEPTH + 1));
  EXPECT_NE(refusalOf(path_).find("nested deeper than"), std::string::npos);
  write(nested(tq3_program_api::MAX_ARG_TREE_DEPTH));
  EXPECT_EQ(refusalOf(path_), "") << "the deepest allowed nesting reads";
  // Markup that does not nest is not counted: self-closed elements, quoted '>' and "/>",
  // comments and CDATA.
  std::string flat = "<args><!-- <a><a><a> --><![CDATA[<b><b>]]>";
  // A thousand of these go far past the depth limit, so a scan that took each for an opened
  // element would refuse the file.
  for (int i = 0; i < 1000; ++i) flat += "<e v=\"/>\" w='>'/>";
  write(flat + "<arg type=\"int\">2</arg></args>");
  ASSERT_EQ(refusalOf(path_), "");
  EXPECT_EQ(ArgProviderXml(tq3_program_api::readArgTreeFile(path_)).getInt(0), 2);
}

// A file is read in the encoding it declares; one in UTF-8 or declaring none is taken as
// bytes (repaired where it is shown); any other declared encoding is refused by name.
TEST_F(ArgFileTest, ReadsTheEncodingAFileDeclares) {
  const auto file = [](const std::string& declaration, const std::string& value) {
    return declaration + "<args><arg type=\"string\">" + value + "</arg></args>";
  };
  // Little-endian UTF-16: the byte order mark, then each ASCII character followed by a zero byte.
  // There is no XML declaration, so the mark has to reveal the encoding.
  std::string utf16 = "\xFF\xFE";
  for (const char c : file("", "caf")) utf16 += std::string{c, '\0'};
  // The 13 characters of the closing tags take 26 bytes, so this lands right after "caf". E9 00 is
  // the accented e, U+00E9, and the length 2 keeps its zero byte.
  utf16.insert(utf16.size() - 26, std::string("\xE9\0", 2));  // before "</arg></args>"
  struct Case {
    const char* what;
    std::string text;
    std::string value;  // what getString(0) answers
  };
  // Decoded text is expected as UTF-8, so the Latin-1 byte E9 becomes C3 A9. In the third row the
  // declaration must win over the look of the bytes: C3 and A9 are two Latin-1 characters and
  // become C3 83 and C2 A9.
  const Case cases[] = {
      {"UTF-8", file("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "caf\xC3\xA9"), "caf\xC3\xA9"},
      {"ISO-8859-1", file("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "caf\xE9"),
       "caf\xC3\xA9"},
      {"Latin-1 bytes that look like UTF-8",
       file("<?xml version='1.0' encoding='iso-8859-1'?>", "caf\xC3\xA9"), "caf\xC3\x83\xC2\xA9"},
      {"US-ASCII", file("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "cafe"), "cafe"},
      {"UTF-16", utf16, "caf\xC3\xA9"},
      {"undeclared, not UTF-8: the bytes as they are", file("", "caf\xE9"), "caf\xE9"},
  };
  for (const auto& c : cases) {
    write(c.text);
    ASSERT_EQ(refusalOf(path_), "") << c.what;
    EXPECT_EQ(ArgProviderXml(tq3_program_api::readArgTreeFile(path_)).getString(0), c.value)
        << c.what;
  }
  // The byte E9 means the same character in windows-1252 and Latin-1, yet the file must be refused
  // by its declared name and not read as a near match.
  write(file("<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "caf\xE9"));
  EXPECT_NE(refusalOf(path_).find("declares the encoding 'windows-1252', which is not read"),
            std::string::npos)
      << refusalOf(path_);
}

// Each refusal says what is refused and why, at which line, and names the file once.
TEST_F(ArgFileTest, RefusalsSayWhatWhyAndWhere) {
  struct Case {
    const char* what;
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"a DOCTYPE", "<?xml version=\"1.0\"?>\n\n<!DOCTYPE args>\n<args/>",
       "refused at line 3: it holds a DOCTYPE or entity declaration, which an argument file "
       "may not"},
      {"an entity", "<!DOCTYPE args [\n<!ENTITY e \"2\">]><args/>",
       "refused at line 1: it holds a DOCTYPE or entity declaration"},
      {"a NUL byte", std::string("<args>\n<arg type=\"int\">2\0</arg></args>", 38),
       "refused at line 2: it holds a NUL byte"},
      {"nesting too deep", "<args>\n" + nested(tq3_program_api::MAX_ARG_TREE_DEPTH + 1) + "</args>",
       "refused at line 2: elements nested deeper than 64 levels"},
      {"an encoding not read", "<?xml version='1.0' encoding='EBCDIC-US'?><args/>",
       "refused at line 1: it declares the encoding 'EBCDIC-US'"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const std::string message = refusalOf(path_);
    EXPECT_NE(message.find(c.says), std::string::npos) << c.what << ": " << message;
    const auto first = message.find(path_);
    // Stops here when the path is absent, because npos + 1 wraps to 0 and the next search would
    // simply repeat the first.
    ASSERT_NE(first, std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(message.find(path_, first + 1), std::string::npos) << c.what << ": " << message;
  }
}

}  // namespace
