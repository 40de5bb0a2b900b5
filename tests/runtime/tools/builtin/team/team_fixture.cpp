/*
 * Runs one tool call to its end on the fixture's runtime, using either the shared context or one
 * supplied by the test.
 */
#include "team_fixture.h"

#include "common/async/block_on.h"

namespace tarvo::runtime::tools::builtin::team::testing {

ToolCallResult TeamFixture::call(const RuntimeTool& tool, nlohmann::json input) {
  return run(tool.call(std::move(input), context));
}

ToolCallResult TeamFixture::call_in(const RuntimeTool& tool, nlohmann::json input, ToolExecutionContext ctx) {
  return run(tool.call(std::move(input), std::move(ctx)));
}

}  // namespace tarvo::runtime::tools::builtin::team::testing
