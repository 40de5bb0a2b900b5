/*
 * Refuses every launch at once, without reading the request or the parent context, and passes the
 * same fixed text through whichever failure form the method's result type has.
 */
#include "runtime/agent/spawn_launcher.h"

#include <string>

#include "common/async/task.h"

namespace tarvo::runtime::agent {

async::Task<tl::expected<std::string, std::string>> DescriptionOnlySubagentLauncher::run_foreground(
    SubagentLaunchRequest, SubagentParentContext) const {
  co_return tl::unexpected(std::string(kDescriptionOnlyLaunchText));
}

async::Task<tl::expected<BackgroundLaunch, std::string>> DescriptionOnlySubagentLauncher::launch_background(
    SubagentLaunchRequest, SubagentParentContext) const {
  co_return tl::unexpected(std::string(kDescriptionOnlyLaunchText));
}

async::Task<SubagentLaunchOutcome> DescriptionOnlySubagentLauncher::launch_foreground(
    SubagentLaunchRequest, SubagentParentContext) const {
  // The outcome here is a variant, so the refusal is its LaunchFailed alternative instead of an
  // unexpected value.
  co_return LaunchFailed{std::string(kDescriptionOnlyLaunchText)};
}

async::Task<std::optional<TeammateLlmEngine>> DescriptionOnlySubagentLauncher::build_teammate_llm_engine(
    SubagentParentContext) const {
  co_return std::nullopt;
}

}  // namespace tarvo::runtime::agent
