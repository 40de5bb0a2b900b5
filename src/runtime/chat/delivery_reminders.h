#pragma once
// Reminders that push the model toward delivering what the user asked for before a turn may end: the
// files the request names must exist with real content, a request with hard constraints gets one semantic
// review, a turn near its iteration limit without any text is told to deliver now, and skills the user
// selected must be loaded. Every check reads the disk afresh, so a file written meanwhile is seen at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::chat {

// Larger named files are not read: a placeholder skeleton is never that big, and reading a huge
// deliverable before every round would exhaust memory.
inline constexpr std::uintmax_t kDeliveryScanLimitBytes = 8ull * 1024 * 1024;

// The named paths (as written, in order) that are missing, not regular files, empty or placeholder
// skeletons. Unreadable or non-UTF-8 content counts as delivered.
std::vector<std::string> collect_undelivered_files(const std::vector<std::string>& named,
                                                   const std::filesystem::path& workspace);

// One line "- `path`" per path, joined by "\n".
std::string render_file_list(const std::vector<std::string>& paths);

std::string failed_write_files_reminder(const std::vector<std::string>& undelivered);
std::optional<std::string> missing_named_files_reminder(const std::vector<std::string>& named,
                                                        const std::filesystem::path& workspace,
                                                        std::uint64_t delivery_count,
                                                        std::uint64_t iteration_index);
std::optional<std::string> semantic_review_reminder(std::string_view user_message,
                                                    const std::vector<std::string>& named,
                                                    const std::filesystem::path& workspace,
                                                    std::uint64_t review_count);
std::optional<std::string> near_limit_reminder(std::uint64_t iteration_index, std::uint64_t iteration_limit,
                                               std::size_t turn_text_length);
std::string text_only_answer_reminder(const std::vector<std::string>& undelivered);
nlohmann::json selected_skills_reminder(const std::vector<std::string>& skill_ids);

inline constexpr std::string_view kSelectedSkillsFailedText = "所选技能未能在本轮成功加载，请重试。";
inline constexpr std::uint64_t kSelectedSkillReminderLimit = 2;
std::string selected_skills_failure_message(const std::vector<std::string>& skill_ids);

// The turn's delivery state: what the request names and the reminders sent so far.
struct DeliveryTracker {
  std::string user_message;
  std::vector<std::string> named;
  std::filesystem::path workspace;
  std::uint64_t delivery_count = 0;
  std::uint64_t review_count = 0;
  std::uint64_t skill_reminders = 0;
};

struct DeliveryReminder {
  nlohmann::json message;
  bool drops_notifications = true;  // false only for the near-limit message
};

// After a tool round that the team closing did not end: the first reminder that applies.
std::optional<DeliveryReminder> reminder_after_round(DeliveryTracker& tracker, bool write_failed,
                                                     std::uint64_t iteration_index,
                                                     std::uint64_t iteration_limit,
                                                     std::size_t turn_text_length);

// The gate an answer without tool calls passes before it ends the turn.
struct GateReminder {
  nlohmann::json reminder;
  bool append_answer = false;  // the answer goes into the message list before the reminder
};
std::optional<GateReminder> answer_gate(DeliveryTracker& tracker, std::string_view answer);

}  // namespace tarvo::runtime::chat
