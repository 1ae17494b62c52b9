// Loading the built plug-in registers its one maker; unloading withdraws it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "tolvan_support/system_text.h"
#include "tq3_bundle_api/bundle.h"

namespace {

const char* const kKey = "vomu_tolvan_gripper::TolvanGripperDevice";

TEST(PluginLoad, RegistersExactlyOneMakerAndWithdrawsItAtUnload) {
  auto factory = tq3_bundle_api::BundleInstanceFactory::instance();
  // The key must be absent beforehand, or finding it later would not show that loading the library
  // registered it.
  ASSERT_EQ(factory->find(kKey), nullptr);

  std::string error;
  // RTLD_NOW resolves every undefined symbol here, so a missing one fails the load with a message
  // instead of surfacing at a first call.
  void* handle = tolvan_support::openLibrary(TOLVAN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL, &error);
  ASSERT_NE(handle, nullptr) << error;
  // Comparing the whole list also catches an extra maker under another key.
  EXPECT_EQ(factory->keys(), std::vector<std::string>{kKey});
  EXPECT_NE(factory->find(kKey), nullptr);

  ASSERT_TRUE(tolvan_support::closeLibrary(handle, &error)) << error;
  EXPECT_EQ(factory->find(kKey), nullptr);
  EXPECT_TRUE(factory->keys().empty());
}

}  // namespace
