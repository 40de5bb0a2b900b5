#pragma once
// Write: creates a workspace file or replaces its whole content, refusing a file that changed on disk
// since this conversation last read or wrote it. The bytes go to disk exactly as given, atomically.
#include <string>

#include "runtime/tools/file/file_tool.h"

namespace tarvo::runtime::tools::file {

class WriteTool final : public FileTool {
 public:
  WriteTool();
};

ToolCallResult run_write(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::file
