// Loading the built plug-in registers its one maker; unloading withdraws it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "tq3_bundle_api/bundle.h"

namespace {

const char* const kKey = "vomu_tolvan_gripper::TolvanGripperDevice";

TEST(PluginLoad, RegistersExactlyOneMakerAndWithdrawsItAtUnload) {
  auto factory = tq3_bundle_api::BundleInstanceFactory::instance();
  ASSERT_EQ(factory->find(kKey), nullptr);

  void* handle = dlopen(TOLVAN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(factory->keys(), std::vector<std::string>{kKey});
  EXPECT_NE(factory->find(kKey), nullptr);

  ASSERT_EQ(dlclose(handle), 0) << dlerror();
  EXPECT_EQ(factory->find(kKey), nullptr);
  EXPECT_TRUE(factory->keys().empty());
}

}  // namespace
