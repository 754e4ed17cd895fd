/*
 * Checks that names are listed sorted and that registering one twice stops the process, with the
 * registries filled once by the shared helper.
 */
#include "tsdb/registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/registry_test_util.h"

namespace vorn::tsdb {
namespace {

TEST(Registry, ListsNamesSortedWhateverTheOrderOfRegistration) {
  testutil::RegisterKinds();  // "tsi1" first, then "inmem"
  EXPECT_EQ(RegisteredIndexes(), (std::vector<std::string>{"inmem", "tsi1"}));
  EXPECT_EQ(RegisteredEngines(), std::vector<std::string>{"tsm1"});
}

TEST(RegistryDeathTest, SecondRegistrationOfANameStops) {
  testutil::RegisterKinds();
  // The statement runs and dies in a child process, so this process's registries stay as they
  // were.
  EXPECT_DEATH(RegisterIndex("tsi1", nullptr), "index already registered: tsi1");
  EXPECT_DEATH(RegisterEngine("tsm1", nullptr), "engine already registered: tsm1");
}

}  // namespace
}  // namespace vorn::tsdb
