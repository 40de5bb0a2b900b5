#pragma once
// SendMessage: one structured message from an agent of a team to another one, or to every member ("*"),
// through their inboxes, with a line in the team chat log and a wake-up for an idle lead.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "runtime/tools/builtin/team/structured_message.h"
#include "runtime/tools/builtin/team/team_tool.h"

namespace tarvo::runtime::tools::builtin::team {

// The message argument: a StructuredMessage value, a JSON text of one, or (from a malformed string that
// still names "type", "text" and "content") the rescued text message; else the decoders' messages.
tl::expected<StructuredMessage, std::string> parse_message_argument(const nlohmann::json& value);

// Whether the team chat log holds a message from `lead` to `target` not yet followed by one back. False
// without a folder or team, or when the log cannot be read. Blocking.
bool lead_message_still_pending(const std::optional<std::filesystem::path>& conv_dir,
                                const std::optional<std::string>& team_name, const std::string& lead,
                                const std::string& target);

class SendMessageTool final : public TeamTool {
 public:
  SendMessageTool() : TeamTool("SendMessage") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

}  // namespace tarvo::runtime::tools::builtin::team
