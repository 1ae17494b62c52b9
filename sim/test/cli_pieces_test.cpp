// The small pieces of the command line: bind addresses, the JSON text of the answers and
// what a plug-in that cannot be used is reported as.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/utf8_text.h"
#include "host/device_host.h"
#include "tolvan_wire/listen_socket.h"
#include "tq3rc_api/simulated_tool_board.h"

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

  // The .invalid top-level domain is reserved and never resolves, so this row fails with or
  // without a network.
  EXPECT_FALSE(resolveBindAddress("no-such-host.invalid", &numeric, &error));
  EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;
}

TEST(DeviceHost, APluginThatCannotBeUsedIsARuntimeErrorSayingWhy) {
  char text_file[] = "/tmp/tolvan_sim_not_a_library_XXXXXX";
  // mkstemp() writes the final name over the X's, so text_file has to be a writable array, and the
  // table below must be built after this call to copy the real path.
  const int fd = ::mkstemp(text_file);
  ASSERT_GE(fd, 0);
  // With content that is no shared library, this row fails on loading an existing file, unlike the
  // missing path in the first row.
  ASSERT_EQ(::write(fd, "text\n", 5), 5);
  ::close(fd);
  const struct {
    std::string path;
    std::string says;
  } cases[] = {
      {"/nonexistent/libtolvan_gripper.so",
       "cannot load plug-in /nonexistent/libtolvan_gripper.so: "},
      {text_file, "cannot load plug-in " + std::string(text_file) + ": "},
      // Loads, but is no plug-in of this device.
      {"libm.so.6", std::string("plug-in libm.so.6 registered no maker under ") +
                        vomu_tolvan_gripper::DEVICE_KEY},
  };
  auto api =
      tq3_program_api::ProgramInterface::make(boost::make_shared<tq3rc_api::SimulatedToolBoard>());
  for (const auto& c : cases) {
    try {
      DeviceHost::create(c.path, api, "gripper");
      ADD_FAILURE() << c.path << " made a device";
    } catch (const RuntimeError& e) {
      // rfind(says, 0) matches at position 0 only, making this a prefix test; whatever reason
      // follows the last colon is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
  }
  std::remove(text_file);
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
  // R is U+FFFD in UTF-8. Each offending byte gets its own R, not each broken sequence: the cut E2
  // 82 gives two, and F4 90 80 80, which would decode to 0x110000, gives four.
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
    // No input row contains U+FFFD itself, so the text differs exactly when something was
    // replaced, and the flag must agree.
    EXPECT_EQ(replaced, c.in != c.out) << c.what;
  }
}

}  // namespace
}  // namespace tolvan_sim
