#pragma once
// Which tool calls of a step write one of the files the user asked for: Write and Edit by their
// "file_path", shell commands by a redirection to the file or a write marker before it in the same
// command segment. A failed marked call later tells the model that its write did not happen.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "llm/model_request.h"

namespace tarvo::runtime::chat {

bool path_names_target(std::string_view path, const std::vector<std::string>& targets);
std::set<std::string> detect_write_intent(const std::vector<llm::ToolCall>& calls,
                                          const std::vector<std::string>& targets);

}  // namespace tarvo::runtime::chat
