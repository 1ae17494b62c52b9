// The strict ten-number load lists of the command line.
#include "common/load_list.h"

#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace tolvan_sim {
namespace {

// Checks that parseLoadList refuses malformed lists with a UsageError that names the problem, and
// that a good list survives parsing and formatting. Each BadList pairs an input with a fragment
// its message must contain, and the parameterised test runs once per pair.
struct BadList {
  std::string text;
  std::string reason;  ///< part of the error message
};

class LoadListRejects : public ::testing::TestWithParam<BadList> {};

TEST_P(LoadListRejects, NamesTheProblem) {
  try {
    parseLoadList(GetParam().text);
    // Reached only when the parse returned; an exception other than UsageError passes the catch
    // and fails the test too.
    ADD_FAILURE() << "accepted '" << GetParam().text << "'";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
  }
}

// Positions count from 1: the trailing comma after nine numbers leaves an empty tenth, reported as
// number 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadListRejects,
    ::testing::Values(BadList{"", "not a number"}, BadList{"1,2,3", "got 3"},
                      BadList{"1,0,0,0,0,0,0,0,0,0,0", "got more"},
                      BadList{"1,0,0,0,0,0,0,0,0,", "number 10 (yz)"},
                      BadList{"1,0,0,0,abc,0,0,0,0,0", "number 5 (xx)"},
                      BadList{"1,0,0,0,0,0,0,0,0,0x", "'0x'"},
                      BadList{" 1,0,0,0,0,0,0,0,0,0", "number 1 (mass)"},
                      BadList{"1,nan,0,0,0,0,0,0,0,0", "not finite"},
                      BadList{"inf,0,0,0,0,0,0,0,0,0", "not finite"},
                      BadList{"1,0,0,1e999,0,0,0,0,0,0", "number 4 (z) is out of range"},
                      BadList{"-0.1,0,0,0,0,0,0,0,0,0", "mass must not be negative"}));

TEST(LoadList, ReadsTenNumbersAndWritesThemBackExactly) {
  const std::string text = "0.85,0,-0.01,0.045,0.0012,0.0012,0.0008,1e-05,0,3";
  const LoadValues values = parseLoadList(text);
  EXPECT_EQ(values, (LoadValues{0.85, 0, -0.01, 0.045, 0.0012, 0.0012, 0.0008, 1e-05, 0, 3}));
  // The comparison is exact, so formatLoadList must write enough digits for each double to read
  // back unchanged.
  EXPECT_EQ(parseLoadList(formatLoadList(values)), values);
}

}  // namespace
}  // namespace tolvan_sim
