/*
 * Checks the load value types and the variables that share them. Numbers, positions and inertias
 * combine into a Load, which can be read checked, throwing on unusable content, or unchecked. A
 * Load may also be bound to storage in Variables: assigning through it changes what other handles
 * to the same name and id see, while copying it yields an independent value. The last test
 * exercises that shared storage from several threads.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "tq3_program_api/content.h"
#include "tq3_program_api/platform_error.h"
#include "tq3_program_api/variables.h"

namespace {

using tq3_program_api::Imx;
using tq3_program_api::Load;
using tq3_program_api::Number;
using tq3_program_api::PlatformError;
using tq3_program_api::Position;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Ten different non-zero values, so a swapped or dropped field shows up in a comparison.
Load sample() { return Load(Number(2.0), Position(0.1, 0.2, 0.3), Imx(1, 2, 3, 4, 5, 6)); }

TEST(NumberTest, CheckedReadsRefuseNonFiniteContent) {
  EXPECT_EQ(Number(3).d(true), 3.0);
  EXPECT_THROW(Number(NaN).d(true), PlatformError);
  EXPECT_TRUE(std::isinf(Number(INF).d(false)));
  // The checked read of x looks at the whole position: x is 0 here, yet the infinite y makes it
  // throw. The unchecked read on the next line returns that 0.
  EXPECT_THROW(Position(0, INF, 0).x(true), PlatformError) << "any coordinate counts";
  EXPECT_EQ(Position(0, INF, 0).x(false).d(true), 0.0);
  EXPECT_THROW(Imx(1, 1, 1, 0, 0, NaN).xx(true), PlatformError);
  // The fourth to sixth inertia arguments are the off-diagonal terms, with xy before xz: xy is 4
  // and xz is 5 in this example.
  EXPECT_EQ(Imx(1, 2, 3, 4, 5, 6).xz(true).d(true), 5.0);
}

TEST(LoadTest, ValuesFollowTheDocumentedOrder) {
  const Load load = sample();
  // The flat order is mass, the three centre of gravity coordinates, then the six inertia terms.
  // Index 0 is the mass 2.0 and index 7 is xy, 4.
  const std::array<double, 10> expected = {2.0, 0.1, 0.2, 0.3, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(load.values(), expected);
  EXPECT_EQ(Load::fromValues(expected).values(), expected);
  EXPECT_EQ(load.cog(true).y(true).d(true), 0.2);
  EXPECT_EQ(load.imx(true).xy(true).d(true), 4.0);
}

// Having a value and being valid are separate: a load can hold content that is not usable, such as
// a negative mass.
struct ValidityCase {
  const char* name;
  std::function<Load()> make;
  bool has_value;
  bool valid;
};

class LoadValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(LoadValidityTest, CheckedGettersThrowExactlyWhenInvalid) {
  const Load load = GetParam().make();
  EXPECT_EQ(load.hasValue(), GetParam().has_value);
  EXPECT_EQ(load.valid(), GetParam().valid);
  // One bad part spoils the whole load. With a NaN in the last inertia term, even the checked mass
  // throws, although the mass itself is 1.
  if (GetParam().valid) {
    EXPECT_NO_THROW(load.mass(true));
    EXPECT_NO_THROW(load.cog(true));
    EXPECT_NO_THROW(load.imx(true));
  } else {
    EXPECT_THROW(load.mass(true), PlatformError);
    EXPECT_THROW(load.cog(true), PlatformError);
    EXPECT_THROW(load.imx(true), PlatformError);
  }
  // Unchecked reads do not throw, whichever case is running.
  EXPECT_NO_THROW(load.mass(false));
}

// Ten zeros count as a valid load, unlike a default Load, which has no value at all. A null owner
// and a freshly made owner also read as having no value. The case name becomes the test name
// suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Loads, LoadValidityTest,
    ::testing::Values(
        ValidityCase{"Sample", sample, true, true},
        ValidityCase{"ZeroMass", [] { return Load::fromValues({}); }, true, true},
        ValidityCase{"Default", [] { return Load(); }, false, false},
        ValidityCase{"NullOwner", [] { return Load(nullptr); }, false, false},
        ValidityCase{"FreshOwner",
                     [] { return Load(boost::make_shared<tq3_program_api::LoadOwner>()); }, false,
                     false},
        ValidityCase{"NegativeMass", [] { return Load(Number(-0.1), Position(), Imx()); }, true,
                     false},
        ValidityCase{"NaNInertia",
                     [] {
                       return Load::fromValues({1, 0, 0, 0, 0, 0, 0, 0, 0, NaN});
                     },
                     true, false},
        ValidityCase{"InfiniteCog", [] { return Load(Number(1.0), Position(INF, 0, 0), Imx()); },
                     true, false}),
    [](const ::testing::TestParamInfo<ValidityCase>& info) { return info.param.name; });

TEST(LoadTest, NoValueReadsAsZerosUnchecked) {
  // All zeros is also what a real zero load returns, so callers need hasValue to tell the two
  // apart.
  EXPECT_EQ(Load().values(), (std::array<double, 10>{}));
  EXPECT_EQ(Load().mass(false).d(true), 0.0);
}

class VariablesTest : public ::testing::Test {
 protected:
  tq3_program_api::Variables vars_;
};

TEST_F(VariablesTest, ABoundLoadIsSharedStorageAndCopiesAreNot) {
  const auto tool = vars_.getSystemLoadVar("tool", 0x101);
  const auto same = vars_.getSystemLoadVar("tool", 0x101);
  // The id is part of the key: the same name with another id is separate storage.
  const auto other = vars_.getSystemLoadVar("tool", 0x102);
  ASSERT_NE(tool, nullptr);
  EXPECT_FALSE(tool->valid()) << "a fresh variable holds no value";

  *tool = sample();
  // The value was written through tool and is read through same, so both handles reach one
  // storage.
  EXPECT_EQ(same->values(), sample().values());
  EXPECT_FALSE(other->hasValue());

  Load copy(*same);  // a value copy: later assignments to either side stay apart
  *tool = Load::fromValues({5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(copy.mass(true).d(true), 2.0);
  copy = Load::fromValues({7, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The copy went from 2 to 7, but the variable still holds the 5 assigned through tool.
  EXPECT_EQ(same->mass(true).d(true), 5.0);

  *tool = Load();  // assigning "no value" clears the variable
  EXPECT_FALSE(same->hasValue());
}

TEST_F(VariablesTest, ReadSystemLoadGivesAValueCopyOrNone) {
  // Reading does not create the variable; it yields nothing until getSystemLoadVar has made it.
  // After that it yields a load, which may itself have no value.
  EXPECT_FALSE(vars_.readSystemLoad("payload", 0x102));
  const auto payload = vars_.getSystemLoadVar("payload", 0x102);
  ASSERT_TRUE(vars_.readSystemLoad("payload", 0x102));
  EXPECT_FALSE(vars_.readSystemLoad("payload", 0x102)->hasValue());

  *payload = sample();
  auto read = *vars_.readSystemLoad("payload", 0x102);
  EXPECT_EQ(read.values(), sample().values());
  read = Load();
  EXPECT_TRUE(payload->valid()) << "the copy is not bound";
}

TEST_F(VariablesTest, ConcurrentAssignmentsNeverTearTheValue) {
  // Two handles to one variable, so the writers compete for the same storage.
  const auto a = vars_.getSystemLoadVar("tool", 1);
  const auto b = vars_.getSystemLoadVar("tool", 1);
  std::vector<std::thread> writers;
  for (int t = 1; t <= 2; ++t) {
    // t is captured by value because the loop changes it while the thread may still be starting.
    writers.emplace_back([&, t] {
      std::array<double, 10> v;
      // Each written load holds ten equal numbers, all 1 or all 2. A read that mixed two
      // assignments would show different elements.
      v.fill(t);
      for (int i = 0; i < 2000; ++i) {
        *(t == 1 ? a : b) = Load::fromValues(v);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // One call fetches all ten numbers together. Separate getter calls could see different
    // assignments, each of them whole. Before the first write the result is ten zeros, which also
    // passes.
    const auto v = a->values();
    for (double x : v) {
      ASSERT_EQ(x, v[0]);
    }
  }
  for (auto& w : writers) {
    w.join();
  }
}

}  // namespace
