/*
 * Puts the caller's ready-made date and time strings into one user-role message, giving the time
 * twice, beside the weekday date and beside the ISO date; no clock is read.
 */
#include "runtime/chat/prompt/reminders.h"

#include <string>

namespace tarvo::runtime::chat::prompt {

nlohmann::json render_turn_reminders(std::string_view date_with_weekday, std::string_view time,
                                     std::string_view iso_date) {
  std::string text = "当前本地时间是 ";
  text.append(date_with_weekday).append(" ").append(time);
  text.append("（").append(iso_date).append(" ").append(time).append("）。");
  return nlohmann::json{{"role", "user"}, {"content", "<system-reminder>\n" + text + "\n</system-reminder>"}};
}

}  // namespace tarvo::runtime::chat::prompt
