// libkrel.so as applications get it reads the real system: a fixture root in the environment
// (which the archive built for tests honours) chooses neither the files nor the library it loads.

#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ReleasePlatform, IgnoresAFixtureRootInTheEnvironment) {
  ASSERT_NE(std::getenv("KREL_TEST_PLATFORM_ROOT"), nullptr) << "runs with a fixture root in its environment";
  EXPECT_FALSE(krel::power::is_supported());
  EXPECT_EQ(krel::affinity::get(), krel::affinity::all_cores);
}

}  // namespace
