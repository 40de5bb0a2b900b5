/*
 * Turns one structured message between team members into a single JSON line and appends it to the
 * team's chat log. The log is best effort: append_team_chat_message returns nothing, and a failed
 * open or write ends in a warning, so the sender carries on.
 */
#include "runtime/tools/builtin/team/team_chat_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "logging/logging.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

constexpr std::string_view kLogTarget = "app_lib::runtime::tools::builtin::send_message";

}  // namespace

std::string structured_message_variant(const StructuredMessage& message) {
  return std::string(message.kind());
}

// The keys ts, from, to, text and variant are present for every kind; text stays empty unless the
// message is a Text. Line feeds inside strings are escaped by the dump, so one message remains one
// line.
std::string team_chat_line(const std::string& from, const std::string& to, const StructuredMessage& message,
                           const std::string& ts) {
  namespace m = structured_message;
  nlohmann::json entry = nlohmann::json::object();  // sorted keys
  entry["ts"] = ts;
  entry["from"] = from;
  entry["to"] = to;
  entry["text"] = "";
  entry["variant"] = structured_message_variant(message);
  if (const auto* text = std::get_if<m::Text>(&message)) entry["text"] = text->content;
  if (const auto* request = std::get_if<m::ShutdownRequest>(&message)) {
    // An absent reason leaves the key out rather than writing null.
    if (request->reason) entry["reason"] = *request->reason;
  }
  if (const auto* response = std::get_if<m::ShutdownResponse>(&message)) {
    entry["approve"] = response->approve;
    if (response->reason) entry["reason"] = *response->reason;
  }
  if (const auto* plan = std::get_if<m::PlanApprovalResponse>(&message)) {
    entry["approve"] = plan->approve;
    if (plan->feedback) entry["feedback"] = *plan->feedback;
  }
  // Invalid UTF-8 from a model is replaced rather than failing the line.
  return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_team_chat_message(const runtime::agent::TeamPaths& paths, const std::string& from, const std::string& to,
                              const StructuredMessage& message) {
  if (paths.root.empty() || !paths.team) return;
  std::string line = team_chat_line(from, to, message, format_rfc3339(std::chrono::system_clock::now()));
  // The line feed joins the buffer before the write, so a record and its end go out together.
  line += '\n';

  const std::filesystem::path path = paths.team_chat_jsonl();
  std::error_code ignored;
  // An error here is not examined; if the folder is really missing, the open below fails and logs
  // it.
  std::filesystem::create_directories(path.parent_path(), ignored);

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    TLOG_WARN(kLogTarget, "[team_chat.jsonl] open failed path={}: {}", path.string(), std::strerror(errno));
    return;
  }
  // One write per line: appends of concurrent senders never interleave within a line.
  const ssize_t written = ::write(fd, line.data(), line.size());
  // A short write is logged and not continued, since the remainder could land after another
  // sender's line.
  if (written < 0 || static_cast<std::size_t>(written) != line.size()) {
    const std::string why = written < 0 ? std::strerror(errno) : std::string("short write");
    TLOG_WARN(kLogTarget, "[team_chat.jsonl] write failed path={}: {}", path.string(), why);
  }
  ::close(fd);
}

}  // namespace tarvo::runtime::tools::builtin::team
