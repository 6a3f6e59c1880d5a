// The bundle layer keeps its own copy of the provider names and built-in
// tools that lint and the settings parser check against; these tests keep
// the copies equal to the provider library's lists.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "bundle/node_settings.h"
#include "llm/provider.h"
#include "llm/provider_setup.h"

namespace norvale::cli {
namespace {

TEST(LintListsTest, ProvidersMatchTheProviderLibrary) {
  std::set<std::string_view> want;
  for (const llm::ProviderEnvVar& p : llm::kProviderEnvVars) want.insert(p.provider);
  const std::set<std::string_view> have(bundle::kModelProviders.begin(),
                                        bundle::kModelProviders.end());
  EXPECT_EQ(have, want);
  EXPECT_TRUE(want.contains(bundle::kDefaultModelProvider));
}

TEST(LintListsTest, BuiltinToolsMatchTheProviderLibrary) {
  const std::set<std::string_view> want(llm::kNownBuiltinTools.begin(),
                                        llm::kNownBuiltinTools.end());
  const std::set<std::string_view> have(bundle::kBuiltinTools.begin(), bundle::kBuiltinTools.end());
  EXPECT_EQ(have, want);
  for (std::string_view tool : bundle::kBuiltinTools) {
    EXPECT_TRUE(llm::IsKnownBuiltinTool(tool)) << tool;
  }
}

}  // namespace
}  // namespace norvale::cli
