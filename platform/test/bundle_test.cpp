/*
 * Checks custom devices, the factory that creates them and the event records, using real program
 * interfaces over simulated tool boards. A test hands a parameter tree to activate or mount; the
 * base class stores it and runs the device's override, whose result or exception comes back as a
 * CmdResult. Commands take a similar path through invoke and the rpc_methods_ table. The factory
 * tests share one process-wide registry, so the keys they add have to be withdrawn again.
 */
#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "tq3_bundle/events.h"
#include "tq3_bundle_api/bundle.h"
#include "tq3rc_api/simulated_tool_board.h"

namespace {

using tq3_bundle_api::BundleInstanceFactory;
using tq3_bundle_api::CustomDevice;
using tq3_bundle_api::ptree;
using tq3_program_api::ArgProviderXml;
using tq3_program_api::ArgTreeBuilder;
using tq3_program_api::CmdResult;
using tq3_program_api::IArgProvider;
using tq3_program_api::ProgramInterface;

// Each call builds a new interface over its own simulated board, so devices made from separate
// calls share no board.
boost::shared_ptr<ProgramInterface> makeApi() {
  return ProgramInterface::make(boost::make_shared<tq3rc_api::SimulatedToolBoard>());
}

/// A device that records what the host did to it.
class ProbeDevice : public CustomDevice {
 public:
  ProbeDevice(boost::shared_ptr<ProgramInterface> api, const ptree& node)
      : CustomDevice(std::move(api), node) {
    // Compares argument 1 with twice argument 0: 2 and 4 succeed, while 2 and 5 give error 7. That
    // code differs from the -1 of an unknown command, so a test can tell who refused.
    rpc_methods_["twice"] = [](IArgProvider& args) {
      return args.getInt(0) * 2 == args.getInt(1) ? CmdResult<void*>::Success()
                                                  : CmdResult<void*>::Error(7, "not twice");
    };
  }

  // Records the speed first and then refuses, so a test can see both that the override ran and
  // that its own code 3 reaches the caller. A tree without the key records an empty string.
  CmdResult<void*> onActivate(const ptree& tree) override {
    seen_activation = tree.get<std::string>("speed", "");
    return CmdResult<void*>::Error(3, "activation refused");
  }
  CmdResult<void*> onMount(const ptree& tree) override {
    seen_mount = tree.get<std::string>("tool", "");
    return CmdResult<void*>::Success();
  }
  // Returns false if this device already subscribes to HWReady. The callback keeps a reference to
  // counter, so the counter must outlive the subscription; it is atomic because delivery need not
  // happen on the test's thread.
  bool listen(std::atomic<int>& counter) {
    return subscribe<tq3_bundle::HWReady>([&counter](const tq3_bundle::HWReady&) { ++counter; });
  }
  using CustomDevice::activationParams;
  using CustomDevice::mountParams;

  std::string seen_activation;
  std::string seen_mount;
};

// Adds no behaviour; it is a second distinct type, so that dynamic_cast can show which maker
// created a device.
class OtherDevice : public CustomDevice {
 public:
  using CustomDevice::CustomDevice;
};

TEST(BundleClassTest, ReadsTheNodeAttributes) {
  const ProbeDevice device(makeApi(), tq3_bundle_api::makeBundleNode("pkg", "Cls", "left"));
  EXPECT_EQ(device.getPlux(), "pkg");
  EXPECT_EQ(device.getClass(), "Cls");
  EXPECT_EQ(device.getLabel(), "left");

  // Attributes missing from the node read as empty strings instead of throwing.
  const ProbeDevice bare(makeApi(), ptree());
  EXPECT_EQ(bare.getPlux(), "");
  EXPECT_EQ(bare.getClass(), "");
  EXPECT_EQ(bare.getLabel(), "");
}

TEST(CustomDeviceTest, ActivateAndMountStoreTheTreeAndRunTheOverride) {
  ProbeDevice device(makeApi(), ptree());
  ptree activation;
  activation.put("speed", "fast");
  ptree mount;
  mount.put("tool", "cup");

  const auto activated = device.activate(activation);
  EXPECT_EQ(activated.result_, tq3_program_api::ERROR);
  EXPECT_EQ(activated.code_, 3);
  EXPECT_EQ(device.seen_activation, "fast");
  // The tree is kept although onActivate refused it with code 3, so stored parameters do not prove
  // that activation succeeded.
  ASSERT_TRUE(device.activationParams());
  EXPECT_EQ(*device.activationParams(), activation);

  EXPECT_TRUE(device.mount(mount).ok());
  EXPECT_EQ(device.seen_mount, "cup");
  ASSERT_TRUE(device.mountParams());
  EXPECT_EQ(*device.mountParams(), mount);
}

/// A device whose parameter reading throws, as a malformed tree makes it.
class ThrowingDevice : public CustomDevice {
 public:
  using CustomDevice::CustomDevice;
  // With the raw text "abc" as argument 0, getInt throws before the comparison, so neither branch
  // yields a result. The test therefore expects code -1 and not the 1 of the error branch.
  CmdResult<void*> onActivate(const ptree& tree) override {
    return ArgProviderXml(tree).getInt(0) == 1 ? CmdResult<void*>::Success()
                                               : CmdResult<void*>::Error(1, "no");
  }
  CmdResult<void*> onMount(const ptree&) override { throw std::runtime_error("bad load"); }
};

TEST(CustomDeviceTest, AThrowingOverrideIsAnErrorResultAndTheTreeStaysStored) {
  ThrowingDevice device(makeApi(), ptree());
  // addRaw puts in text that does not match its declared type "int", which the typed addInt could
  // not do.
  const auto activated = device.activate(ArgTreeBuilder().addRaw("abc", "int").tree());
  EXPECT_EQ(activated.result_, tq3_program_api::ERROR);
  EXPECT_EQ(activated.code_, -1);
  // Looks for the offending text only, leaving the rest of the message wording free to change.
  EXPECT_NE(activated.message_.find("abc"), std::string::npos) << activated.message_;

  const auto mounted = device.mount(ptree());
  EXPECT_EQ(mounted.result_, tq3_program_api::ERROR);
  EXPECT_EQ(mounted.message_, "bad load");
}

TEST(CustomDeviceTest, InvokeRunsTheCommandTable) {
  ProbeDevice device(makeApi(), ptree());
  // The names come from the table the constructor filled, so the single entry "twice" is the whole
  // list.
  EXPECT_EQ(device.commandNames(), std::vector<std::string>{"twice"});

  ArgProviderXml good(ArgTreeBuilder().addInt(2).addInt(4).tree());
  EXPECT_TRUE(device.invoke("twice", good).ok());
  ArgProviderXml bad(ArgTreeBuilder().addInt(2).addInt(5).tree());
  EXPECT_EQ(device.invoke("twice", bad).code_, 7);

  // An unknown name comes back as an error result, not as an exception, and the message repeats
  // the name.
  const auto unknown = device.invoke("thrice", good);
  EXPECT_EQ(unknown.result_, tq3_program_api::ERROR);
  EXPECT_EQ(unknown.code_, -1);
  EXPECT_EQ(unknown.message_, "Unknown command: thrice");
}

TEST(CustomDeviceTest, DestructionCancelsTheDevicesSubscriptions) {
  // The test keeps its own pointer to the interface, so the event bus is still there to publish on
  // after the device is gone. heard is declared before the device and so outlives it.
  const auto api = makeApi();
  std::atomic<int> heard{0};
  auto device = std::make_unique<ProbeDevice>(api, ptree());
  ASSERT_TRUE(device->listen(heard));
  EXPECT_FALSE(device->listen(heard)) << "one subscription per type";
  ASSERT_TRUE(api->events_->publish(tq3_bundle::HWReady{}).ok());
  // Publishing only queues the event; the count can be relied on once the bus is idle.
  ASSERT_TRUE(api->events_->waitIdle(std::chrono::seconds(10)));
  ASSERT_EQ(heard, 1);

  // Destroying the device has to end its subscription. The second event is still accepted and
  // processed, but the count stays at 1.
  device.reset();
  ASSERT_TRUE(api->events_->publish(tq3_bundle::HWReady{}).ok());
  ASSERT_TRUE(api->events_->waitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(heard, 1);
}

class FactoryTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local makers are already destroyed. The keys may be gone by
  // then, which is fine because withdrawing an unknown key is ignored.
  void TearDown() override {
    factory_->unregisterMaker("test::Probe");
    factory_->unregisterMaker("test::Other");
  }
  boost::shared_ptr<BundleInstanceFactory> factory_ = BundleInstanceFactory::instance();
};

TEST_F(FactoryTest, IsOneProcessWideRegistry) {
  EXPECT_EQ(BundleInstanceFactory::instance(), factory_);
}

TEST_F(FactoryTest, MakersRegisterAndWithdrawThemselves) {
  {
    // Constructing a maker registers it under its key, and leaving this block withdraws it. The
    // registry hands back the address of this very object, so a maker must stay alive and in place
    // while it is registered.
    const tq3_bundle_api_internals::BundleInstanceMaker<ProbeDevice> probe("test::Probe");
    const tq3_bundle_api_internals::BundleInstanceMaker<OtherDevice> other("test::Other");
    EXPECT_EQ(factory_->find("test::Probe"), &probe);
    const auto keys = factory_->keys();
    // Checks the order and one entry per test key, not the full list, so other keys in the shared
    // registry do not disturb the test.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "test::Probe"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "test::Other"), 1);

    const auto node = tq3_bundle_api::makeBundleNode("pkg", "Probe", "one");
    const auto created = factory_->create("test::Probe", makeApi(), node);
    ASSERT_NE(dynamic_cast<ProbeDevice*>(created.get()), nullptr);
    EXPECT_EQ(created->getLabel(), "one");
    // The same node, whose class says "Probe", yields an OtherDevice here: the key picks the type,
    // not the node. The temporary device lives until the end of the statement, so the cast pointer
    // is still valid when compared.
    EXPECT_NE(dynamic_cast<OtherDevice*>(factory_->create("test::Other", makeApi(), node).get()),
              nullptr);
  }
  EXPECT_EQ(factory_->find("test::Probe"), nullptr);
  EXPECT_EQ(factory_->find("test::Other"), nullptr);
  // find reports a missing key as null, whereas create throws.
  EXPECT_THROW(factory_->create("test::Probe", makeApi(), ptree()), std::out_of_range);
}

TEST_F(FactoryTest, RegisteringAKeyAgainReplacesTheMaker) {
  const tq3_bundle_api_internals::BundleInstanceMaker<ProbeDevice> first("test::Probe");
  // The later maker takes over the key while the first object still exists, so being alive does
  // not mean being registered.
  const tq3_bundle_api_internals::BundleInstanceMaker<OtherDevice> second("test::Probe");
  EXPECT_EQ(factory_->find("test::Probe"), &second);
  factory_->unregisterMaker("test::unknown");  // ignored
  EXPECT_EQ(factory_->find("test::Probe"), &second);
}

TEST(EventsTest, RecordsCarryTheirFieldsAndARealTimeStamp) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  const tq3_bundle::Error error("pkg", "Cls", "left", 42, "lost vacuum");
  EXPECT_EQ(error.plux_, "pkg");
  EXPECT_EQ(error.class_, "Cls");
  EXPECT_EQ(error.instance_, "left");
  EXPECT_EQ(error.code_, 42);
  EXPECT_EQ(error.message_, "lost vacuum");
  // Compares whole seconds, and equality is allowed because both times may fall in the same
  // second. Nanoseconds alone would mislead: 10.9 s is earlier than 11.1 s although its fraction
  // is larger.
  EXPECT_GE(error.timestamp_.tv_sec, before.tv_sec);
}

}  // namespace
