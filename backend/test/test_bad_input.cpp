// Bad activation and mount parameters, as a table: each gets its error result or a clear
// exception, never a crash, and leaves the device as it was.
#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"

namespace tolvan_test {
namespace {

using boost::property_tree::ptree;
using tq3_program_api::ERROR;
using tq3_program_api::PlatformError;

// The two ways a refusal reaches the caller: an argument that reads correctly but is unacceptable
// comes back as an error result, while one that cannot be read at all leaves the callback as a
// PlatformError.
enum class Outcome { ERROR_RESULT, THROWS };

struct ActivationCase {
  const char* name;
  ptree tree;
  Outcome outcome;
  std::vector<LogLine> log;  // for an error result
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages, instead of a dump of the struct's bytes.
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

const LogLine kInvalidParams{"ERROR", "onActivate", "Invalid activation params"};

// Comes before kInvalidParams in the expected log, because the count is checked first:
// countLine(2) ends in "actual=2, expected=1".
LogLine countLine(std::size_t actual) {
  return {"ERROR", "processActivationParams",
          "Unexpected param count: actual=" + std::to_string(actual) + ", expected=1"};
}

std::vector<ActivationCase> activationCases() {
  using B = ArgTreeBuilder;
  // The expected outcome shows which check stops a case: the argument count, then reading the
  // integer, then the generation's range. 2147483648 is one above the largest 32-bit int and so
  // fails in reading, while INT_MAX still reads and is refused only as a generation.
  return {
      {"NoArgument", ptree(), Outcome::ERROR_RESULT, {countLine(0), kInvalidParams}},
      {"TwoArguments",
       B().addInt(1).addInt(2).tree(),
       Outcome::ERROR_RESULT,
       {countLine(2), kInvalidParams}},
      {"NotAnInteger", B().addRaw("abc", "int").tree(), Outcome::THROWS, {}},
      {"Fraction", B().addRaw("1.5", "").tree(), Outcome::THROWS, {}},
      {"Empty", B().addRaw("", "int").tree(), Outcome::THROWS, {}},
      {"TooBigForAnInt", B().addRaw("2147483648", "int").tree(), Outcome::THROWS, {}},
      {"TypedAsALoad", B().addLoad(makeLoad(1.0)).tree(), Outcome::THROWS, {}},
      {"Generation0", B().addInt(0).tree(), Outcome::ERROR_RESULT, {kInvalidParams}},
      {"Generation3", B().addInt(3).tree(), Outcome::ERROR_RESULT, {kInvalidParams}},
      {"GenerationMinus1", B().addInt(-1).tree(), Outcome::ERROR_RESULT, {kInvalidParams}},
      {"GenerationIntMax", B().addInt(INT_MAX).tree(), Outcome::ERROR_RESULT, {kInvalidParams}},
  };
}

class BadActivationTest : public DeviceTest, public testing::WithParamInterface<ActivationCase> {};

TEST_P(BadActivationTest, IsRefusedAndChangesNothing) {
  const ActivationCase& c = GetParam();
  ASSERT_EQ(device_->onCreate(), 0);
  captureLog();
  if (c.outcome == Outcome::THROWS) {
    // The device's own callback lets the reader's error through; the host answers it as a
    // failed step (see the bundle tests).
    try {
      device_->onActivate(c.tree);
      ADD_FAILURE() << "no exception";
    } catch (const PlatformError& e) {
      // The text must name the argument by its zero-based index, so the one argument given here is
      // "argument 0".
      EXPECT_NE(std::string(e.what()).find("argument 0"), std::string::npos) << e.what();
    }
    EXPECT_EQ(capturedLog(), "");
  } else {
    const auto result = device_->activate(c.tree);
    const std::string log = capturedLog();
    EXPECT_EQ(result.result_, ERROR);
    EXPECT_EQ(result.code_, -1);
    EXPECT_EQ(result.message_, "Invalid activation parameters.");
    expectLog(log, c.log);
  }
  EXPECT_FALSE(device_->activated());
  EXPECT_FALSE(device_->value_monitor_.holdsThread()) << "no monitor started";
  EXPECT_FALSE(device_->gpio_setup_.configured_);
  // The board records refused writes as well as accepted ones, so an empty list means that no
  // output was even attempted.
  EXPECT_TRUE(board_->writes().empty()) << "no output switched";
}

// Starts from a working generation 1 device, so a bad call that half applied its parameters would
// show up as a lost monitor, a changed port or a grip that never arrives.
TEST_P(BadActivationTest, OnARunningDeviceKeepsTheMonitorServingTheEarlierConfiguration) {
  const ActivationCase& c = GetParam();
  activate(1);
  captureLog();
  if (c.outcome == Outcome::THROWS) {
    EXPECT_THROW(device_->onActivate(c.tree), PlatformError);
  } else {
    EXPECT_EQ(device_->activate(c.tree).result_, ERROR);
  }
  // Takes the captured lines away unread, as their content is already checked by the test above.
  capturedLog();
  EXPECT_TRUE(device_->activated());
  EXPECT_TRUE(device_->value_monitor_.holdsThread()) << "the monitor still runs";
  EXPECT_EQ(device_->gpio_setup_.suction_port_id_, gripPort(1));
  // And it still carries out commands.
  board_->setInput(grippedInput(1), 0.0);
  // A non-blocking grip only posts the request and returns; the monitor thread switches the output
  // afterwards, which is why the next check polls instead of reading once.
  EXPECT_EQ(device_->grip(false, boost::none).result_, tq3_program_api::OK);
  EXPECT_TRUE(waitUntil([&] { return board_->isOn(gripPort(1)); }));
}

INSTANTIATE_TEST_SUITE_P(Trees, BadActivationTest, testing::ValuesIn(activationCases()),
                         [](const testing::TestParamInfo<ActivationCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, hence spellings such as "GenerationMinus1".
                           return std::string(info.param.name);
                         });

/// A mount tree whose load has `text` in `field` (nullptr: the field left out).
ptree mountTree(const char* field, const char* text) {
  static const char* fields[] = {"mass", "x", "y", "z", "xx", "yy", "zz", "xy", "xz", "yz"};
  ptree load;
  load.put("<xmlattr>.type", "load");
  for (const char* f : fields) {
    // Converting to std::string compares the characters, not the two pointers. mountTree("mass",
    // "-1") thus gives a mass of -1 and 0.25 in the nine other fields.
    const bool chosen = std::string(f) == field;
    if (chosen && text == nullptr) continue;
    load.add_child(f, ptree(chosen ? text : "0.25"));
  }
  ptree tree;
  tree.push_back(ptree::value_type("arg", load));
  return tree;
}

struct MountCase {
  const char* name;
  ptree tree;
  Outcome outcome;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

std::vector<MountCase> mountCases() {
  // Text that is missing or is no number throws. "nan", "inf", "-inf" and "-1" do read as numbers,
  // so they get as far as the validity check and yield an error result.
  return {
      {"NoArgument", ptree(), Outcome::THROWS},
      {"NotALoad", ArgTreeBuilder().addInt(3).tree(), Outcome::THROWS},
      {"FieldMissing", mountTree("zz", nullptr), Outcome::THROWS},
      {"FieldNotANumber", mountTree("x", "heavy"), Outcome::THROWS},
      {"FieldEmpty", mountTree("mass", ""), Outcome::THROWS},
      {"MassNaN", mountTree("mass", "nan"), Outcome::ERROR_RESULT},
      {"CentreInfinite", mountTree("y", "inf"), Outcome::ERROR_RESULT},
      {"InertiaMinusInfinite", mountTree("xz", "-inf"), Outcome::ERROR_RESULT},
      {"NegativeMass", mountTree("mass", "-1"), Outcome::ERROR_RESULT},
  };
}

class BadMountTest : public DeviceTest, public testing::WithParamInterface<MountCase> {};

// A good load is mounted first, so the test can tell "left alone" from "reset": after the refusal
// the variable must still equal that load, and the device must still count as mounted.
TEST_P(BadMountTest, IsRefusedAndKeepsTheMountedToolLoad) {
  const MountCase& c = GetParam();
  const Load tool = makeLoad(1.5);
  ASSERT_EQ(device_->mount(ArgTreeBuilder().addLoad(tool).tree()).result_, tq3_program_api::OK);
  captureLog();
  if (c.outcome == Outcome::THROWS) {
    EXPECT_THROW(device_->onMount(c.tree), PlatformError);
    EXPECT_EQ(capturedLog(), "");
  } else {
    const auto result = device_->mount(c.tree);
    const std::string log = capturedLog();
    EXPECT_EQ(result.result_, ERROR);
    EXPECT_EQ(result.code_, -1);
    EXPECT_EQ(result.message_, "Invalid mount parameters.");
    expectLog(log, {{"ERROR", "onMount", "Invalid mount params"}});
  }
  EXPECT_TRUE(device_->mounted());
  ASSERT_TRUE(toolloadVar());
  EXPECT_TRUE(sameLoad(*toolloadVar(), tool)) << "the tool load is never a bad one";
}

INSTANTIATE_TEST_SUITE_P(Trees, BadMountTest, testing::ValuesIn(mountCases()),
                         [](const testing::TestParamInfo<MountCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvan_test
