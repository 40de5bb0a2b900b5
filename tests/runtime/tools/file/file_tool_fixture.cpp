#include "file_tool_fixture.h"

#include "common/async/block_on.h"

namespace tarvo::runtime::tools::file::testing {

ToolCallResult FileToolFixture::call(const RuntimeTool& tool, nlohmann::json input) {
  return async::block_on(runtime_.executor(), tool.call(std::move(input), context_));
}

}  // namespace tarvo::runtime::tools::file::testing
