/*
 * Turns the JSON input of a Grep call into a search request, runs the search and shapes its
 * outcome into two results: text for the model and a JSON record. Input is checked first, then the
 * path, and only then is the request filled and run. Content lines stream into the answer while
 * the search runs; file names and counts are added after it. Notes on skipped files and unsearched
 * folders follow the main text, and the saved output is taken last, when nothing more is appended.
 */
#include "runtime/tools/file/grep_tool.h"

#include <optional>
#include <string_view>

#include "platform/memory.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/tools/builtin/capability_root.h"
#include "runtime/tools/file/folder_stack.h"
#include "runtime/tools/file/grep_answer.h"
#include "runtime/tools/file/grep_search.h"
#include "runtime/tools/file/workspace.h"
#include "runtime/tools/path_access_policy.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing key and a value of another type both give the fallback, so the string "true" for "-n"
// is ignored, not converted, and no type error is thrown.
bool input_bool(const json& input, const char* key, bool fallback) {
  auto it = input.find(key);
  return it != input.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Starts with its own space so that callers can append it straight after a word or full stop:
// limit 10 and offset 20 give " with pagination = limit: 10, offset: 20". Empty when neither was
// applied.
std::string pagination(const GrepSearchOutcome& o) {
  std::string out;
  if (o.applied_limit) out += " with pagination = limit: " + std::to_string(*o.applied_limit);
  if (o.applied_offset) out += ", offset: " + std::to_string(*o.applied_offset);
  return out;
}

// One line naming the files the search left out for size or as binary, so that "No matches found" is
// never read as covering them; empty when none was left out.
std::string skipped_line(const GrepSearchOutcome& o) {
  // The total comes from the counters, not from the names, because the search keeps only the first
  // few names. With 6 too large, 1 binary and 5 names kept, the line reads "7 files not searched
  // (6 larger than 2 MiB, 1 binary): ", the five names, then ", and 2 more".
  const std::uint64_t total = o.skipped_too_large + o.skipped_binary;
  if (total == 0) return {};
  std::string why;
  if (o.skipped_too_large == 0) {
    why = "binary";
  } else if (o.skipped_binary == 0) {
    why = "larger than 2 MiB";
  } else {
    why = std::to_string(o.skipped_too_large) + " larger than 2 MiB, " + std::to_string(o.skipped_binary) +
          " binary";
  }
  std::string line =
      std::to_string(total) + (total == 1 ? " file" : " files") + " not searched (" + why + "): ";
  for (std::size_t i = 0; i < o.skipped_names.size(); ++i) line += (i ? ", " : "") + o.skipped_names[i];
  if (total > o.skipped_names.size())
    line += ", and " + std::to_string(total - o.skipped_names.size()) + " more";
  return line;
}

// One line naming the folders the walk could not open, so that an answer is never read as covering them;
// empty when every folder was searched.
std::string unsearched_line(const GrepSearchOutcome& o) {
  return unsearched_folders_line(o.folders_not_searched, o.unsearched_folders);
}

}  // namespace

ToolCallResult run_grep_tool(const json& input, const ToolExecutionContext& context) {
  fs::path root;
  if (auto r = builtin::require_capability_context(context.capability_context))
    root = canonical_or_unchanged(*r);
  // The checks must stay in this order: indexing a const json object with a key it lacks is
  // undefined, so contains() has to come before each input["..."].
  if (!input.is_object() || !input.contains("pattern") || !input["pattern"].is_string()) {
    return tl::unexpected(execution_failed("Missing required: pattern"));
  }
  const std::string path_text = input.contains("path") && input["path"].is_string()
                                    ? input["path"].get<std::string>()
                                    : std::string(".");
  const std::string glob =
      input.contains("glob") && input["glob"].is_string() ? input["glob"].get<std::string>() : "";
  // A missing or non-string output_mode keeps this default; a string that names no known mode is
  // refused below. mode_name moves along with mode because the JSON record reports it.
  GrepOutputMode mode = GrepOutputMode::FilesWithMatches;
  std::string mode_name = "files_with_matches";
  if (input.contains("output_mode") && input["output_mode"].is_string()) {
    mode_name = input["output_mode"].get<std::string>();
    if (mode_name == "content") {
      mode = GrepOutputMode::Content;
    } else if (mode_name == "count") {
      mode = GrepOutputMode::Count;
    } else if (mode_name != "files_with_matches") {
      return tl::unexpected(execution_failed("Unsupported output_mode: " + mode_name));
    }
  }
  // A refused path returns with the check's own error before the existence test below is reached.
  auto search_path = check_workspace_path(path_text, context, false);
  if (!search_path) return tl::unexpected(search_path.error());
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing here. The error shows the path as the caller wrote it, not the resolved one.
  if (!fs::exists(fs::symlink_status(*search_path, ec)) || ec) {
    return tl::unexpected(execution_failed("Path does not exist: " + path_text));
  }

  GrepSearchRequest request;
  request.pattern = input["pattern"].get<std::string>();
  request.search_path = *search_path;
  request.workspace_root = root;
  request.glob = glob;
  request.head_limit = input_unsigned(input, "head_limit").value_or(DEFAULT_HEAD_LIMIT);
  request.offset = input_unsigned(input, "offset").value_or(0);
  request.case_insensitive = input_bool(input, "-i", false);
  request.line_numbers = input_bool(input, "-n", true);
  request.multiline = input_bool(input, "multiline", false);
  // "-C" wins over "context", and either one wins over "-B" and "-A": with "-C" 2 and "-A" 5, both
  // sides get 2 lines.
  if (auto c = input_unsigned(input, "-C")) {
    request.before_context = request.after_context = *c;
  } else if (auto c2 = input_unsigned(input, "context")) {
    request.before_context = request.after_context = *c2;
  } else {
    request.before_context = input_unsigned(input, "-B").value_or(0);
    request.after_context = input_unsigned(input, "-A").value_or(0);
  }
  request.mode = mode;
  // The run's stop reaches the search between files and inside long lines, so that a stopped run does not
  // wait for a search that would take long.
  request.stopped = [handle = context.cancellation] {
    return handle && cancellation::cancellation_reason(handle).has_value();
  };

  // The answer is made as it is found: past its head it goes to a file beside the conversation's tool
  // results, whatever the mode, the context or head_limit.
  GrepAnswerText answer(context.conversation_dir
                            ? std::optional<fs::path>(*context.conversation_dir / "tool-results")
                            : std::nullopt);
  // The sink refers to the local answer, so it may be called only while this function runs.
  // Without a sink the search would gather the lines in content_lines, which nothing here reads.
  if (mode == GrepOutputMode::Content)
    request.content_sink = [&answer](std::string_view line) { answer.line(line); };

  auto outcome = run_grep_search(request);
  if (!outcome) {
    // Cancellation is asked about first, so a stopped run reports the interruption instead of
    // whatever error the search ended with.
    if (auto reason = context.cancellation ? cancellation::cancellation_reason(context.cancellation) : std::nullopt)
      return tl::unexpected(execution_failed(std::string(cancellation::interrupted_tool_message(reason))));
    return tl::unexpected(outcome.error());
  }
  GrepSearchOutcome& o = *outcome;

  json data = {{"mode", mode_name}, {"files_searched", o.files_searched}, {"truncated", o.truncated}};
  switch (mode) {
    case GrepOutputMode::FilesWithMatches: {
      const auto n = o.filenames.size();
      data["num_files"] = n;
      if (n == 0) {
        answer.append("No files found");
      } else {
        answer.append("Found " + std::to_string(n) + (n == 1 ? " file" : " files") + pagination(o) + "\n");
        for (const auto& name : o.filenames) answer.line(name);
      }
      // The names are moved out here, so the loop that writes them to the answer has to come
      // before this.
      data["filenames"] = std::move(o.filenames);
      break;
    }
    case GrepOutputMode::Count: {
      const auto n = o.count_lines.size();
      data["num_files"] = n;
      data["filenames"] = json::array();
      data["num_matches"] = o.num_matches;
      if (n == 0) {
        answer.append("No matches found");
        data["content"] = "No matches found";
      } else {
        for (const auto& line : o.count_lines) answer.line(line);
        // Taken before the total is appended, so that this field holds count lines only, and no
        // more of them than the head keeps.
        data["content"] = answer.head();
        answer.append("\n\nFound " + std::to_string(o.num_matches) + " total " +
                      (o.num_matches == 1 ? "occurrence" : "occurrences") + " across " + std::to_string(n) +
                      (n == 1 ? " file" : " files") + "." + pagination(o));
      }
      break;
    }
    case GrepOutputMode::Content:
      data["num_files"] = 0;
      data["filenames"] = json::array();
      // The sink has already filled the answer during the search, so an empty one means that no
      // line was output. The notes are appended further down; adding them earlier would defeat
      // this test.
      if (answer.empty()) answer.append("No matches found");
      data["content"] = answer.head();
      // Counts every output line, separators included, even those past the head, so it can exceed
      // the lines in data["content"].
      data["num_lines"] = o.num_content_lines;
      break;
  }
  // data["content"] is already set, so the notes reach the answer text but not that field.
  if (const std::string skipped = skipped_line(o); !skipped.empty()) {
    answer.append("\n" + skipped);
    data["files_skipped"] = o.skipped_too_large + o.skipped_binary;
  }
  if (const std::string unsearched = unsearched_line(o); !unsearched.empty()) {
    answer.append("\n" + unsearched);
    data["folders_not_searched"] = o.folders_not_searched;
  }
  // These keys exist only when the search applied the value; a reader must treat them as optional.
  if (o.applied_limit) data["applied_limit"] = *o.applied_limit;
  if (o.applied_offset) data["applied_offset"] = *o.applied_offset;
  std::string text = answer.head();
  if (answer.cut()) {
    // What the model reads says that it is not the whole answer; the saved file holds it all.
    data["content_cut"] = true;
    data["content_bytes"] = answer.total_bytes();
    text += "\n\n" + grep_cut_notice(answer.head().size(), answer.total_bytes());
    // Once the answer is cut, the notes appended above may lie past the head, so they are repeated
    // after the notice, where the model still sees them.
    if (const std::string skipped = skipped_line(o); !skipped.empty()) text += "\n" + skipped;
    if (const std::string unsearched = unsearched_line(o); !unsearched.empty()) text += "\n" + unsearched;
  }
  // What a large search gathered (its sets, buffers and text) goes back to the system once the call is
  // over, not only to the allocator.
  if (answer.cut()) platform::return_free_memory_soon();
  ToolResult result = tool_result_ok("Grep", std::move(text), std::move(data));
  // Must follow the last append, since the saved output is meant to hold the whole answer, notes
  // included.
  result.saved_output = answer.finish();
  return result;
}

// Checks the pattern alone and reports an InputValidation error, whereas run_grep_tool repeats the
// check with an execution error. Flags of the wrong type are not refused here; they fall back to
// defaults when the call runs.
ToolValidation GrepTool::validate_input(const json& input) const {
  if (!input.is_object() || !input.contains("pattern")) {
    return tl::unexpected(
        ToolError{tool_error::InputValidation{"Grep", "Missing required field: pattern (string regex)"}});
  }
  if (!input["pattern"].is_string()) {
    return tl::unexpected(ToolError{tool_error::InputValidation{"Grep", "Field 'pattern' must be a string"}});
  }
  return {};
}

// The body is a free function, so a call's state lives in its locals and not in the tool object.
GrepTool::GrepTool()
    : FileTool({.name = "Grep",
                .fallback_description = kGrepFallbackDescription,
                .body = &run_grep_tool,
                .read_only = true}) {}

}  // namespace tarvo::runtime::tools::file
