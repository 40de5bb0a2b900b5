#pragma once
// The reminder message that tells the model the current local date and time.
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::chat::prompt {

// {"role":"user","content":"<system-reminder>\n当前本地时间是 {date weekday} {time}（{ISO date}
// {time}）。\n</system-reminder>"} `date_with_weekday` as "2026年12月17日 星期四", `time` as "08:30:05",
// `iso_date` as "2026-12-17".
nlohmann::json render_turn_reminders(std::string_view date_with_weekday, std::string_view time,
                                     std::string_view iso_date);

}  // namespace tarvo::runtime::chat::prompt
