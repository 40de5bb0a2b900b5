/*
 * Turns the results of one tool round into tool messages and gathers file ids, paths and counts
 * along the way. read_result first flattens each result into one common shape; the loop then drops
 * repeated call ids, takes media and meta messages, scans the text and builds the message. The
 * scan sees the full content and the cut comes after it, so an id that lies beyond the limit is
 * still collected. The flattened form points back into the input vector, which must therefore stay
 * alive and unchanged during the loop.
 */
#include "runtime/chat/tool_result_collector.h"

#include <algorithm>
#include <optional>
#include <set>

#include "common/json.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::tool_result_collector";
constexpr std::string_view kFileIdLabel = "fileId:";
constexpr std::size_t kMinFileIdRun = 36;  // a UUID's length; shorter runs are not ids

// One result as the collector reads it.
struct ReadResult {
  std::string tool_call_id;
  std::string tool_name;
  std::string content;
  std::string message_id;
  std::uint64_t limit = 0;
  bool is_error = false;
  // Points into the caller's results, not at a copy; null for synthetic, ask and interaction
  // results, which is how the loop knows to skip media and meta messages.
  const query_engine::outcome::Completed* completed = nullptr;
};

std::string new_message_id() { return "tool-" + new_uuid_v4_text(); }

ReadResult read_result(const RoundToolResult& result) {
  if (const auto* synthetic = std::get_if<SyntheticToolCompletion>(&result))
    return {synthetic->tool_call_id,
            synthetic->tool_name,
            synthetic->content,
            synthetic->message_id,
            kSyntheticResultLimit,
            true,
            nullptr};
  const auto& executed = std::get<query_engine::ToolCallOutcome>(result);
  if (const auto* done = std::get_if<query_engine::outcome::Completed>(&executed))
    return {done->tool_call_id,
            done->tool_name,
            done->result.content,
            done->message_id,
            done->result_size_limit,
            done->result.is_error,
            done};
  // Ask and interaction outcomes have empty content, so their limit of 0 cuts nothing. An ask is
  // counted as an error, an interaction as a success.
  if (const auto* ask = std::get_if<query_engine::outcome::AskRequired>(&executed))
    return {ask->tool_call_id, ask->tool_name, "", new_message_id(), 0, true, nullptr};
  const auto& interaction = std::get<query_engine::outcome::InteractionRequired>(executed);
  return {interaction.tool_call_id, interaction.tool_name, "", new_message_id(), 0, false, nullptr};
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The whole content as JSON, else the content from its first "{".
std::optional<nlohmann::json> content_json(const std::string& content) {
  // A successful whole parse wins even when it is not an object: [{"fileId":"x"}] comes back as an
  // array, and scan_content then reads no keys from it. Text such as Saved {"fileId":"x"} fails
  // here and is parsed from its brace.
  if (auto whole = parse_json(content)) return std::move(*whole);
  auto brace = content.find('{');
  if (brace == std::string::npos) return std::nullopt;
  if (auto tail = parse_json(std::string_view(content).substr(brace))) return std::move(*tail);
  return std::nullopt;
}

bool is_hex_or_dash(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void scan_file_id_lines(std::string_view content, std::vector<std::string>& file_ids) {
  for (std::string_view line : tool_result_lines(content)) {
    // Looks at the first label of a line. The run ends at the first character that is neither hex
    // nor dash, so a 36-character id followed by a comma is taken without the comma, while an
    // 8-character run is ignored.
    if (auto at = line.find(kFileIdLabel); at != std::string_view::npos) {
      std::string_view rest = unicode::trim_start(line.substr(at + kFileIdLabel.size()));
      std::size_t run = 0;
      while (run < rest.size() && is_hex_or_dash(rest[run])) ++run;
      std::string id(rest.substr(0, run));
      if (run >= kMinFileIdRun && !contains(file_ids, id)) file_ids.push_back(std::move(id));
    }
  }
}

void scan_content(const ReadResult& r, CollectedToolResults& out) {
  auto value = content_json(r.content);
  if (value && value->is_object()) {
    if (auto id = value->find("fileId"); id != value->end() && id->is_string())
      out.file_ids.push_back(id->get<std::string>());
    // A path counts as touched when the tool's descriptor says it writes files, so a path merely
    // reported by a reading tool is not listed.
    if (tools::tool_has(r.tool_name, &tools::ToolDescriptor::writes_files)) {
      auto path = value->find("file_path");
      // "filePath" is tried when "file_path" is missing or not a string.
      if (path == value->end() || !path->is_string()) path = value->find("filePath");
      if (path != value->end() && path->is_string()) {
        const auto& text = path->get_ref<const std::string&>();
        if (!unicode::trim(text).empty() && !contains(out.touched_paths, text))
          out.touched_paths.push_back(text);
      }
    }
  }
  scan_file_id_lines(r.content, out.file_ids);
}

}  // namespace

// The views point into `content`, which must outlive them. "a\r\nb\n" gives "a", "b" and "", since
// the text after the last LF is a line too.
std::vector<std::string_view> tool_result_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = content.find('\n', start);
    std::string_view line =
        content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

std::string truncate_tool_result_content(std::string_view content, std::uint64_t limit) {
  if (content.size() <= limit) return std::string(content);
  // content[keep] is the first byte left out; while it is a UTF-8 continuation byte the cut moves
  // back. For "abcé" (5 bytes) and limit 4, byte 4 is the second half of "é", so keep drops to 3
  // and "abc" remains. The note is added on top of the limit.
  std::size_t keep = static_cast<std::size_t>(limit);
  while (keep > 0 && (static_cast<unsigned char>(content[keep]) & 0xC0) == 0x80) --keep;
  std::string out(content.substr(0, keep));
  out += "\n[Output truncated: exceeded " + std::to_string(limit) +
         " char limit. Use a more specific query to get smaller results.]";
  return out;
}

CollectedToolResults collect_tool_result_files(const std::vector<RoundToolResult>& results) {
  CollectedToolResults out;
  std::set<std::string> seen;
  for (const auto& result : results) {
    ReadResult r = read_result(result);
    // A repeated id is skipped before anything is read from it, so it adds neither files nor
    // counts.
    if (!seen.insert(r.tool_call_id).second) {
      TLOG_WARN(kLogTarget,
                "[tool_result_collector] dropping duplicate tool_result for tool_call_id={} tool={}",
                r.tool_call_id, r.tool_name);
      continue;
    }
    if (r.completed) {
      // Media is taken from failed results too; the is_error test further down guards the text
      // scan alone.
      if (const auto& media = r.completed->result.media) {
        out.generated_files.push_back(nlohmann::json(tools::tool_result_media_json(*media)));
        if (!media->file_id.empty() && !contains(out.file_ids, media->file_id))
          out.file_ids.push_back(media->file_id);
        if (!unicode::trim(media->stored_path).empty() && !contains(out.touched_paths, media->stored_path))
          out.touched_paths.push_back(media->stored_path);
      }
      if (const auto& meta = r.completed->context_modifier_message) out.meta_messages.push_back(*meta);
    }
    if (!r.is_error) scan_content(r, out);
    nlohmann::json message;
    message["msgId"] = r.message_id;
    message["role"] = "tool";
    message["toolCallId"] = r.tool_call_id;
    message["name"] = r.tool_name;
    message["content"] = truncate_tool_result_content(r.content, r.limit);
    message["isError"] = r.is_error;
    out.tool_messages.push_back(std::move(message));
    ++(r.is_error ? out.error_count : out.success_count);
  }
  return out;
}

}  // namespace tarvo::runtime::chat
