/*
 * Applies one exact text replacement to a file, or writes the new text when old_string is empty
 * and the file is missing or empty. run_edit validates the input, resolves the path and takes the
 * write lock before it reads, checks, matches and writes; afterwards it records the new content as
 * the file's state. An old_string with a line feed is matched on an LF-only copy whose offset
 * table leads back to the original bytes, any other on the raw bytes.
 */
#include "runtime/tools/file/edit_tool.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/unicode.h"
#include "runtime/tools/file/workspace.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/path_access_policy.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

ToolCallResult failure(std::string message) { return tl::unexpected(execution_failed(std::move(message))); }

// Drops a CR only when an LF follows, so a lone CR survives: "a\r\nb\rc" becomes "a\nb\rc".
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Hits do not overlap, because the search resumes behind each one: "aa" occurs twice in "aaaa".
// The needle must not be empty, or the search would find the same position forever; run_edit deals
// with an empty old_string before it gets here.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

std::string not_found(const std::string& file_path, const std::string& old_string) {
  return "old_string not found in file: " + file_path + "\nString: " + old_string +
         "\n\nCRLF and LF differences are normalized automatically. Re-read the current target region and "
         "copy "
         "the exact text, including indentation and surrounding context, before retrying.";
}

std::string ambiguous(std::size_t count, const std::string& file_path, const std::string& old_string) {
  return "old_string found " + std::to_string(count) + " times in file: " + file_path +
         ". Provide more context to uniquely identify the target, or pass replace_all: true to replace all "
         "occurrences.\nString: " +
         old_string;
}

}  // namespace

bool looks_binary(std::string_view bytes) {
  if (bytes.empty()) return false;
  std::size_t control = 0;
  for (unsigned char c : bytes) {
    if (c == 0) return true;
    if ((c >= 1 && c <= 7) || c == 11 || (c >= 14 && c <= 31)) ++control;
  }
  // Integer form of "more than 10 percent": 10 control bytes in 100 still count as text, 11 do
  // not. Backspace, tab, LF, form feed and CR are left out of the count.
  return 100 * control > 10 * bytes.size();
}

// Every CRLF also holds an LF, so the pairs are subtracted: "a\r\nb\nc\n" has three feeds and one
// pair, which leaves two lone feeds and gives true. A tie gives true as well, including text
// without any line break.
bool prefers_lf(std::string_view text) {
  const std::size_t pairs = count_occurrences(text, "\r\n");
  const std::size_t feeds = count_occurrences(text, "\n");
  const std::size_t lone = feeds > pairs ? feeds - pairs : 0;
  return lone >= pairs;
}

std::string adapt_line_endings(std::string_view text, std::string_view reference, bool fallback_lf) {
  // Reducing to LF first keeps a CRLF already in the text from turning into CR CR LF when the loop
  // below puts a CR before each feed.
  std::string lf = crlf_to_lf(text);
  const bool use_lf = reference.find('\n') != std::string_view::npos ? prefers_lf(reference) : fallback_lf;
  if (use_lf) return lf;
  std::string out;
  out.reserve(lf.size() + lf.size() / 8);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

NormalizedText normalize_crlf_with_offsets(std::string_view text) {
  NormalizedText out;
  out.text.reserve(text.size());
  out.to_original.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "a\r\nb" the text is "a\nb" and the offsets are 0, 1, 3, 4: the LF maps to the position
    // of its CR, and the next byte starts behind the pair.
    out.to_original.push_back(i);
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;  // the LF stands for both bytes
    out.text += text[i];
  }
  // The extra entry gives a match that reaches the end of the text a valid end offset.
  out.to_original.push_back(text.size());
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> find_match_ranges(const NormalizedText& normalized,
                                                                   std::string_view needle) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (needle.empty()) return ranges;
  const std::string_view text = normalized.text;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    // The end is where the byte after the match starts, so a match ending in a line feed takes in
    // the whole CRLF: "a\n" in "a\r\nb" gives the range 0 to 3.
    ranges.emplace_back(normalized.to_original[pos], normalized.to_original[pos + needle.size()]);
  }
  return ranges;
}

ToolCallResult run_edit(const json& input, const ToolExecutionContext& context) {
  if (!input.is_object() || !input.contains("file_path") || !input["file_path"].is_string()) {
    return failure("Missing required: file_path");
  }
  if (!input.contains("old_string") || !input["old_string"].is_string())
    return failure("Missing required: old_string");
  if (!input.contains("new_string") || !input["new_string"].is_string())
    return failure("Missing required: new_string");
  const std::string& file_path = input["file_path"].get_ref<const std::string&>();
  const std::string& old_string = input["old_string"].get_ref<const std::string&>();
  const std::string& new_string = input["new_string"].get_ref<const std::string&>();
  const bool replace_all =
      input.contains("replace_all") && input["replace_all"].is_boolean() && input["replace_all"].get<bool>();
  if (old_string == new_string) {
    return failure("No changes to make: old_string and new_string are exactly the same.");
  }

  auto path = check_workspace_path(file_path, context, true);
  if (!path) return tl::unexpected(path.error());
  // The guard stays in scope until the function returns, so the read, the freshness check and the
  // write all fall under one lock.
  auto guard = lock_file_for_write(*path);
  if (!guard) return tl::unexpected(guard.error());

  std::error_code ec;
  const bool exists = fs::is_regular_file(*path, ec);
  std::string content;
  if (exists) {
    std::ifstream in(*path, std::ios::binary);
    if (!in)
      return failure("Failed to read file: " + std::error_code(errno, std::generic_category()).message());
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
      return failure("Failed to read file: " + std::error_code(errno, std::generic_category()).message());
    if (looks_binary(content)) {
      return failure(
          "Refusing to edit binary file: content contains NUL bytes or excessive control characters. " +
          std::string(kEditUtf8Only));
    }
    // The lossy conversion alters invalid sequences, so any difference from the input means the
    // file is not valid UTF-8.
    if (unicode::to_valid_utf8_lossy(content) != content) {
      return failure("Failed to decode file as UTF-8. " + std::string(kEditUtf8Only));
    }
    if (auto fresh = ensure_file_fresh(*path, &context); !fresh) return tl::unexpected(fresh.error());
  } else if (!old_string.empty()) {
    return failure("File does not exist: " + file_path);
  }

  // Nothing can be searched for here, so an empty old_string means "fill the file", which is
  // accepted only while there is no content to lose.
  if (old_string.empty()) {
    if (!content.empty()) {
      return failure(
          "old_string is empty but file already has content. Use write_file to overwrite, or provide "
          "old_string "
          "to match existing content.");
    }
    if (path->has_parent_path()) {
      fs::create_directories(path->parent_path(), ec);
      // create_directories clears ec on success, also when the folder exists already, so an error
      // left by the is_regular_file test does not show up here.
      if (ec) return failure("Failed to create dirs: " + ec.message());
    }
    if (auto written = storage::write_atomic(*path, new_string); !written) {
      return failure("Failed to write file: " + written.error().full_text());
    }
    record_written_file_state(context, *path, new_string);
    return workspace_tool_result(
        "Edit",
        json{{"operation", "create"}, {"file_path", file_path}, {"bytes_written", new_string.size()}});
  }

  std::string updated;
  std::size_t replacements = 0;
  if (old_string.find('\n') != std::string::npos) {
    const NormalizedText normalized = normalize_crlf_with_offsets(content);
    const auto ranges = find_match_ranges(normalized, crlf_to_lf(old_string));
    if (ranges.empty()) return failure(not_found(file_path, old_string));
    if (ranges.size() > 1 && !replace_all) return failure(ambiguous(ranges.size(), file_path, old_string));
    const bool file_lf = prefers_lf(content);
    std::size_t copied = 0;
    for (const auto& [begin, end] : ranges) {
      // The stretches between matches come from the original content, not the normalized copy,
      // which keeps their own line endings even in a mixed file.
      updated.append(content, copied, begin - copied);
      updated +=
          adapt_line_endings(new_string, std::string_view(content).substr(begin, end - begin), file_lf);
      copied = end;
    }
    updated.append(content, copied);
    replacements = ranges.size();
  } else {
    const std::size_t count = count_occurrences(content, old_string);
    if (count == 0) return failure(not_found(file_path, old_string));
    if (count > 1 && !replace_all) return failure(ambiguous(count, file_path, old_string));
    // old_string has no line feed in this branch, so the style comes from the whole file: in a
    // mostly CRLF file, "x\ny" goes in as "x\r\ny".
    const std::string replacement = new_string.find_first_of("\r\n") != std::string::npos
                                        ? adapt_line_endings(new_string, old_string, prefers_lf(content))
                                        : new_string;
    std::size_t copied = 0;
    for (std::size_t pos = content.find(old_string); pos != std::string::npos;
         pos = content.find(old_string, pos + old_string.size())) {
      updated.append(content, copied, pos - copied);
      updated += replacement;
      copied = pos + old_string.size();
      ++replacements;
      if (!replace_all) break;
    }
    updated.append(content, copied);
  }
  // The strings can differ and still change nothing: replacing "a\n" by "a\r\n" in a CRLF file
  // adapts the new text to the bytes already there.
  if (updated == content)
    return failure("No changes to make: old_string and new_string produce identical content.");

  if (auto written = storage::write_atomic(*path, updated); !written) {
    return failure("Failed to write file: " + written.error().full_text());
  }
  // Recorded only after the write succeeded, with the adapted bytes rather than the raw
  // new_string.
  record_written_file_state(context, *path, updated);
  return workspace_tool_result("Edit", json{{"operation", "edit"},
                                            {"file_path", file_path},
                                            {"replacements", replacements},
                                            {"bytes_written", updated.size()}});
}

EditTool::EditTool()
    : FileTool({.name = "Edit",
                .fallback_description = kEditFallbackDescription,
                .body = &run_edit,
                .read_only = false}) {}

}  // namespace tarvo::runtime::tools::file
