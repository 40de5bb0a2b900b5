/*
 * Answers with the lines of a task's transcript from a given offset on, so a caller can poll by
 * passing the last new_offset back. run_task_output checks the id, then the store's record if
 * there is one, lists the places where the file may be and reads the first that exists. The place
 * decides the answer: for a teammate's transcript the lines are withheld and merely counted.
 * Neither the store nor the files are changed.
 */
#include "runtime/tools/shell/task_output_tool.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "common/async/task.h"
#include "common/json.h"
#include "common/unicode.h"
#include "runtime/agent/preparatory_reply.h"

namespace tarvo::runtime::tools::shell {

namespace {

constexpr std::string_view kHiddenMessage =
    "Teammate transcript is private. Teammate deliverables are delivered to the Lead through peer-messages / "
    "SendMessage, not TaskOutput.";

// The id as the error shows it: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::filesystem::path transcript_jsonl_path(const std::filesystem::path& folder, const std::string& id) {
  return folder / (id + ".jsonl");
}

// Compares whole path components, in order: teams/alpha/teammates/b1.jsonl matches,
// teammates/teams/b1.jsonl does not.
bool is_teammate_transcript(const std::filesystem::path& path) {
  bool seen_teams = false;
  for (const auto& part : path) {
    if (part == "teams") seen_teams = true;
    else if (seen_teams && part == "teammates") return true;
  }
  return false;
}

// An error while looking, such as a denied folder, counts as not existing instead of throwing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

Result<TranscriptPage> read_task_transcript(const std::filesystem::path& path, std::uint64_t offset) {
  std::error_code ec;
  // A missing file gives an empty page with a total of 0, not an error; run_task_output relies on
  // this when no candidate exists.
  if (!std::filesystem::exists(path, ec) || ec) return TranscriptPage{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  const std::string text = ss.str();
  if (!unicode::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  TranscriptPage page;
  std::vector<std::string> all;
  std::size_t start = 0;
  // A newline ends a line and does not open another, so a file of two terminated lines gives two,
  // not three. Text after the last newline counts as a line too, and keeps a trailing carriage
  // return.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.emplace_back(line);
    start = end + 1;
  }
  // The total covers the whole file, whatever the offset: with 5 lines and offset 3 the page holds
  // the last two and a total of 5. An offset at or past the end gives no lines.
  page.total_lines = all.size();
  if (offset < all.size()) page.lines.assign(all.begin() + static_cast<std::ptrdiff_t>(offset), all.end());
  return page;
}

// Counts what is left after dropping user messages and assistant replies classified as
// preparatory. Lines that are not JSON, or lack a string role or content, do count: a user
// message, a broken line and an object without a role give 2.
std::uint64_t count_hidden_teammate_lines(const std::vector<std::string>& lines) {
  std::uint64_t count = 0;
  for (const auto& text : lines) {
    auto parsed = parse_json(text);
    if (parsed && parsed->is_object() && parsed->contains("role") && (*parsed)["role"].is_string() &&
        parsed->contains("content") && (*parsed)["content"].is_string()) {
      const std::string& role = (*parsed)["role"].get_ref<const std::string&>();
      if (role == "user") continue;
      if (role == "assistant" &&
          runtime::agent::classify_preparatory_reply((*parsed)["content"].get_ref<const std::string&>()))
        continue;
    }
    ++count;
  }
  return count;
}

async::Task<ToolCatalogEntryMeta> TaskOutputTool::catalog_entry() const {
  co_return catalog_tool_meta_or(kTaskOutputToolName, "Read async sub-agent transcript");
}

async::Task<ToolCallResult> TaskOutputTool::call(nlohmann::json input, ToolExecutionContext context) const {
  co_return run_task_output(*user_storage_, *store_, input, context);
}

ToolCallResult run_task_output(const storage::UserPathsProvider& user_storage, const runtime::agent::AsyncTaskStore& store,
                               const nlohmann::json& input, const ToolExecutionContext& context) {
  // The test with contains comes first, since operator[] on a const object is undefined for a
  // missing key.
  const nlohmann::json* id_value = input.is_object() && input.contains("task_id") ? &input["task_id"] : nullptr;
  if (id_value == nullptr || !id_value->is_string())
    return tl::unexpected(execution_failed("missing required field: task_id"));
  const std::string task_id(unicode::trim(id_value->get_ref<const std::string&>()));
  if (task_id.empty()) return tl::unexpected(execution_failed("missing required field: task_id"));
  // The id becomes a file name: nothing that could climb out of the transcript folders.
  if (task_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || task_id.front() == '.')
    return tl::unexpected(execution_failed("invalid task_id: " + debug_quoted(task_id) +
                                           " (must not contain path separators or be a dotfile)"));

  std::uint64_t offset = 0;
  if (auto it = input.find("offset"); it != input.end()) {
    if (it->is_number_unsigned()) offset = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) offset = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }

  std::optional<runtime::agent::BackgroundTaskType> requested;
  if (auto it = input.find("task_type"); it != input.end() && it->is_string())
    requested = runtime::agent::parse_task_type(it->get_ref<const std::string&>());

  // No record is no error: the search then goes by file name alone. A type conflict is refused
  // only if the caller named a type and the store knows one.
  if (auto record = store.get(task_id)) {
    if (record->conversation_id && *record->conversation_id != context.conversation_id)
      return tl::unexpected(execution_failed("task_id " + task_id + " does not belong to the current session"));
    auto registered = store.get_type(task_id);
    if (requested && registered && *requested != *registered)
      return tl::unexpected(execution_failed(
          "task_id " + task_id + " is registered as " + std::string(runtime::agent::background_task_type_text(*registered)) +
          ", not " + std::string(runtime::agent::background_task_type_text(*requested))));
  }

  auto paths = user_storage.require_paths();
  if (!paths) return tl::unexpected(execution_failed("user scope unavailable: " + paths.error().message()));
  const auto user_candidate = transcript_jsonl_path(paths->user_root / "subagent_transcripts", task_id);

  std::vector<std::filesystem::path> candidates;
  if (context.conversation_dir) {
    const auto& dir = *context.conversation_dir;
    // An empty requested differs from either type, so without a task_type this test and the one
    // for subagents both pass. The first existing file wins, so the order of the pushes is the
    // priority.
    if (requested != runtime::agent::BackgroundTaskType::LocalAgent)
      candidates.push_back(transcript_jsonl_path(dir / "tasks", task_id));
    std::error_code ec;
    // Without a teams folder ec is set and the loop does not run; increment takes ec too, so an
    // error ends the listing instead of throwing.
    for (std::filesystem::directory_iterator it(dir / "teams", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!unicode::is_valid_utf8(name)) continue;
      candidates.push_back(transcript_jsonl_path(dir / "teams" / name / "teammates", task_id));
    }
    if (requested != runtime::agent::BackgroundTaskType::LocalBash) {
      candidates.push_back(transcript_jsonl_path(dir / "subagents", task_id));
      candidates.push_back(user_candidate);
    }
  } else {
    candidates.push_back(user_candidate);
  }
  // Whatever the type and folder, at least one candidate was added, so back() has an element. If
  // none exists on disk, this last one is read as an empty page.
  std::filesystem::path chosen = candidates.back();
  for (const auto& c : candidates) {
    if (path_exists(c)) {
      chosen = c;
      break;
    }
  }

  auto page = read_task_transcript(chosen, offset);
  if (!page) return tl::unexpected(execution_failed("read transcript failed: " + page.error().message()));

  // Echoes the type asked for, not the registered one, and is null if there was none.
  nlohmann::ordered_json type_value =
      requested ? nlohmann::ordered_json(runtime::agent::background_task_type_text(*requested)) : nlohmann::ordered_json();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (is_teammate_transcript(chosen)) {
    // Counts the lines from the offset on, while new_offset moves past the whole file, so the next
    // poll counts just the new ones.
    out["hidden_line_count"] = count_hidden_teammate_lines(page->lines);
    out["lines"] = nlohmann::ordered_json::array();
    out["message"] = kHiddenMessage;
    out["new_offset"] = page->total_lines;
    out["status"] = "teammate_output_hidden";
    out["task_type"] = type_value;
  } else {
    out["lines"] = page->lines;
    out["new_offset"] = page->total_lines;
    out["task_type"] = type_value;
  }
  return tool_result_ok(std::string(kTaskOutputToolName), to_json_text(out), nlohmann::json());
}

}  // namespace tarvo::runtime::tools::shell
