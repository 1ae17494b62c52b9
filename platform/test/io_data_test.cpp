/*
 * Checks how IO ids are built from port, device, type and direction, and how the controller
 * interface reads IO from its board. The id tests cover uniqueness, two fixed encodings and
 * refused arguments. The controller tests use the simulated board's read counter to see that a
 * refresh really reaches the board.
 */
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "tq3rc_api/controller_interface.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace {

using tq3rc_api::DUID;
using SysId = tq3rc_api::IOData::SysId;

TEST(SysIdTest, EveryPortDeviceTypeAndDirectionHasItsOwnId) {
  std::set<DUID> seen;
  std::size_t built = 0;
  for (int port = 0; port <= 255; ++port) {
    for (auto device : {SysId::IOBOARD, SysId::TOOLBOARD}) {
      for (int type = SysId::ANALOG; type <= SysId::FORCE; ++type) {
        const auto t = static_cast<SysId::EIOPortType>(type);
        for (DUID id : {SysId::OPORT(port, device, t), SysId::IPORT(port, device, t)}) {
          // The id reserved for the fixed gripped input must not collide with a port's id.
          EXPECT_NE(id, tq3rc_api::FIXED_GRIPPED_INPUT_ID);
          seen.insert(id);
          ++built;
        }
      }
    }
  }
  // A set drops duplicates, so any two equal ids would leave it smaller than the number built.
  EXPECT_EQ(seen.size(), built);
}

TEST(SysIdTest, FollowsTheDocumentedEncoding) {
  // The low byte is the port, 0x07 here and 0x02 below, which fits the accepted range of 0 to 255.
  EXPECT_EQ(SysId::OPORT(7, SysId::TOOLBOARD, SysId::DIGITAL), 0x40010307u);
  EXPECT_EQ(SysId::IPORT(2, SysId::TOOLBOARD, SysId::ANALOG_VOLTAGE), 0x41010202u);
}

TEST(SysIdTest, RejectsInvalidArguments) {
  struct Case {
    int port, device, type;
  };
  // Each case has one value out of range and zeros elsewhere, so the refusal can be traced to that
  // argument. Ports -1 and 256 lie just outside the limits.
  for (const Case& c : {Case{-1, 0, 0}, Case{256, 0, 0}, Case{0, 2, 0}, Case{0, -1, 0},
                        Case{0, 0, 7}, Case{0, 0, -1}}) {
    const auto device = static_cast<SysId::EIODevice>(c.device);
    const auto type = static_cast<SysId::EIOPortType>(c.type);
    EXPECT_THROW(SysId::OPORT(c.port, device, type), std::invalid_argument)
        << c.port << " " << c.device << " " << c.type;
    EXPECT_THROW(SysId::IPORT(c.port, device, type), std::invalid_argument)
        << c.port << " " << c.device << " " << c.type;
  }
}

TEST(ControllerInterfaceTest, RefreshIOTakesANewSnapshot) {
  auto board = boost::make_shared<tq3rc_api::SimulatedToolBoard>();
  tq3rc_api::ControllerInterface rc(board);
  const DUID id = SysId::IPORT(9, SysId::TOOLBOARD, SysId::ANALOG);
  board->setInput(id, 3.5);
  // Counted after construction, so reads made while building the interface do not hide or fake the
  // single extra read by refreshIO.
  const auto count_before = board->getGPIOFloatCount(tq3rc_api::IOData::IOTARGET_ALL);

  EXPECT_EQ(rc.refreshIO(0), 0);
  EXPECT_EQ(board->getGPIOFloatCount(tq3rc_api::IOData::IOTARGET_ALL), count_before + 1);
}

TEST(ControllerInterfaceTest, RefusesNullIOData) {
  EXPECT_THROW(tq3rc_api::ControllerInterface(nullptr), std::invalid_argument);
}

}  // namespace
