#pragma once
// Sending a schedule's result through the DingTalk robot bound in the IM channels: the check that the
// stored channel configuration (read by the channels' own loader) can deliver, and the texts added to the
// run's prompt.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::web_api {

struct DingtalkDeliveryTarget {
  std::string corp_id;
  std::string user_id;
  std::string robot_code;
};

// The bound robot and recipient of the user's channels folder, or the refusal text. The three values go
// into a command the model runs, so only [A-Za-z0-9._-]+ counts as a value. Blocking.
Result<DingtalkDeliveryTarget> resolve_dingtalk_delivery_target(const std::filesystem::path& channels_dir);

// The prompt's appendix that tells the model to send the result (two line breaks first, none last).
std::string dingtalk_delivery_instructions(const DingtalkDeliveryTarget& target);
// The prompt's appendix when delivery is on but cannot happen.
std::string dingtalk_delivery_status_note(const std::string& problem);
// The occurrence's note of a delivery that did not happen.
std::string dingtalk_delivery_problem_summary(const std::string& problem);

}  // namespace tarvo::web_api
