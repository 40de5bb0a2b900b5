// The descriptors' factories of the four skill tools, against the marketplace fixture.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "runtime/tools/builtin/skill/skill_market_install_tool.h"
// After the tool: the harness reads the tool types.
#include "runtime/tools/builtin/skill/market_harness.h"
#include "runtime/tools/tool_build_context.h"
#include "runtime/tools/tool_descriptor.h"
#include "llm/gateway_auth.h"

namespace tarvo::runtime::tools::builtin::skill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MarketInstall : public testing::MarketHarness {
 protected:
  // temp_ already has its path when this body runs, since members are initialised first. temp_dir_
  // must stay declared before temp_, which is derived from it.
  MarketInstall() { fs::create_directories(temp_); }
  tarvo::testing::TempDir temp_dir_;
  fs::path temp_ = temp_dir_.path() / "tmp";
};

TEST_F(MarketInstall, BuiltinFactoriesBuildTheFourTools) {
  ToolBuildContext c;
  // One context carries the services of all four tools, so each factory can pick out what it
  // needs.
  c.skill_index = registry_;
  c.user_storage = enablement_;
  c.skill_refresher = refresher_;
  c.cloud = llm::auth_session_keys(signed_in());
  c.marketplace_install = MarketplaceInstallDirs{user_root_, shared_root_, temp_};
  struct Case {
    // The four booleans are compared with flag_a() to flag_d() in that order, so the columns of
    // the table must keep it.
    std::string name;
    bool a, b, c, d;
  };
  const std::vector<Case> cases = {{"Skill", false, false, false, false},
                                   {"RefreshSkills", false, false, false, false},
                                   {"SkillMarketSearch", true, false, true, false},
                                   {"SkillMarketInstall", false, true, false, true}};
  for (const auto& t : cases) {
    std::optional<ToolDescriptor> descriptor = find_tool_descriptor(t.name);
    // Checks the descriptor and then its factory, as a descriptor may be found that has no request
    // factory to call. The check is fatal because the next line calls it.
    ASSERT_TRUE(descriptor && descriptor->make_request_tool) << t.name;
    auto tool = descriptor->make_request_tool(t.name, c);
    ASSERT_TRUE(tool) << t.name;
    EXPECT_EQ(tool->name(), t.name);
    EXPECT_EQ(run(tool->catalog_entry()).name, t.name);
    EXPECT_EQ(std::vector<bool>({tool->flag_a(), tool->flag_b(), tool->flag_c(), tool->flag_d()}),
              std::vector<bool>({t.a, t.b, t.c, t.d}))
        << t.name;
    // Asked with an empty object as input, each of the four tools must answer false.
    EXPECT_FALSE(tool->is_concurrency_safe(json::object())) << t.name;
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::skill
