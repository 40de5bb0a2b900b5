/*
 * Moves oversized tool results out of the conversation into files, leaves a short marker with a
 * preview in their place, and later reads the files back as evidence for compaction. persist_one
 * picks the bytes to keep, write_tool_result_artifact stores them and records them in a manifest
 * with one JSON record per line, and persisted_tool_result_marker renders the record as text.
 * expand_tool_result_evidence goes the other way and finds the file through the marker's own text,
 * so the marker's wording is a format that both sides share. The manifest is what makes a repeated
 * write of the same id and content return the earlier record.
 */
#include "runtime/chat/tool_result_artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include "common/json_record.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "common/xml_text.h"
#include "logging/logging.h"
#include "runtime/chat/tool_result_collector.h"
#include "storage/text_io.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "app_lib::runtime::chat::tool_result_artifact";
constexpr std::size_t kStemChars = 80;
constexpr std::size_t kManifestBufferBytes = 8 * 1024;
// Has to match the opening that persisted_tool_result_marker writes; otherwise
// expand_tool_result_evidence passes its markers by.
constexpr std::string_view kMarkerPrefix = "<persisted-tool-result ";
// The same wording is spelled out in persisted_tool_result_marker, and marker_artifact_path finds
// the path by it. Change both together, and keep in mind that conversations may already hold
// markers with this text.
constexpr std::string_view kSavedToPrefix = "Full output saved to: ";

// Takes an errno value; the system's own message becomes the cause beneath the given one.
Error os_error(std::string message, int code) {
  return Error(std::move(message), Error::os(std::error_code(code, std::generic_category()).message(), code));
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the first `n` scalars of valid UTF-8 `text` (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  // Each round takes a lead byte and then its continuation bytes, so a cut never falls inside a
  // character. For "éa" and n = 1 the result is 2, not 1.
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    ++pos;
    while (pos < text.size() && is_continuation(text[pos])) ++pos;
    ++count;
  }
  return pos;
}

// Byte offset at which the last `n` scalars of valid UTF-8 `text` begin.
std::size_t suffix_start(std::string_view text, std::size_t n) {
  // Walks backwards past continuation bytes to each lead byte. For "aé" (3 bytes) and n = 1 it
  // stops at offset 1. With n at or above the length it reaches 0.
  std::size_t pos = text.size(), count = 0;
  while (pos > 0 && count < n) {
    --pos;
    while (pos > 0 && is_continuation(text[pos])) --pos;
    ++count;
  }
  return pos;
}

std::int64_t now_unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one pass over the manifest tells the writer: whether the record can be reused, whether the
// id needs a second file name, and where the file must be cut before appending.
struct ManifestScan {
  std::optional<ToolResultArtifactRef> same_content;  // the line for this id and content
  bool id_known = false;                              // some line names this id
  std::optional<std::uintmax_t> cut_at;               // a torn last line begins here
};

// A missing manifest is an empty scan, not an error. A complete line that doesn't parse fails the
// whole scan, and with it the write that asked for it.
Result<ManifestScan> scan_manifest(const fs::path& manifest, std::string_view tool_call_id,
                                   std::string_view content_sha) {
  ManifestScan scan;
  std::error_code ec;
  if (!fs::exists(manifest, ec)) {
    if (ec) return fail(os_error("failed to open tool result manifest " + manifest.string(), ec.value()));
    return scan;
  }
  // Declared before the stream so that it outlives it, and handed over before open, since a file
  // buffer may ignore the request once the file is open.
  std::vector<char> buffer(kManifestBufferBytes);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(manifest, std::ios::binary);
  if (!in.is_open())
    return fail(os_error("failed to open tool result manifest " + manifest.string(), errno ? errno : EIO));
  std::string line;
  std::uintmax_t offset = 0;
  while (std::getline(in, line)) {
    // getline reaches the end of file within a line only when the final line feed is absent. For
    // "a\nb" the second line is torn and starts at byte 2; "a\n" has no torn line.
    const bool torn = in.eof();  // the file ended before this line's line feed
    const std::uintmax_t line_start = offset;
    // The extra byte is the line feed that getline removes. Binary mode keeps these counts equal
    // to file offsets, which resize_file later relies on.
    offset += line.size() + 1;
    if (torn) {
      // The torn line isn't parsed, even if it happens to be whole JSON: records are appended with
      // their line feed, so one without it counts as unfinished.
      scan.cut_at = line_start;
      break;
    }
    if (unicode::trim(line).empty()) continue;
    auto record = from_json_text<ToolResultArtifactRef>(line);
    if (!record)
      return fail(record.error().context("failed to parse tool result manifest line " + manifest.string()));
    if (record->tool_call_id != tool_call_id) continue;
    // Set before the hash is compared, so an id seen only with other content is still reported as
    // known.
    scan.id_known = true;
    if (record->sha256 == content_sha) {
      scan.same_content = std::move(*record);
      // cut_at stays unset on this early return. That is fine because a reused record leads to no
      // append.
      return scan;
    }
  }
  if (in.bad())
    return fail(
        os_error("failed to read tool result manifest line " + manifest.string(), errno ? errno : EIO));
  return scan;
}

// write may take only part of the bytes, so the loop continues from the remainder and repeats a
// call interrupted by a signal.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os(std::error_code(errno, std::generic_category()).message(), errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates the artifact exclusively; an existing file is kept as it is.
Status create_artifact(const fs::path& file, std::string_view content) {
  // O_EXCL makes the check for an existing file and its creation a single step, so two writers
  // can't both create the name.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(os_error("failed to create tool result artifact " + file.string(), errno));
  }
  Status written = write_all(fd, content);
  // close runs whether or not the write succeeded, and its error is reported only if there is no
  // earlier one, so the first cause is kept.
  if (::close(fd) != 0 && written) written = fail(Error::os("close failed", errno));
  if (!written) return fail(written.error().context("failed to write tool result artifact " + file.string()));
  return {};
}

Status append_manifest_line(const fs::path& manifest, std::optional<std::uintmax_t> cut_at,
                            std::string line) {
  // The cut has to come before the append. Otherwise the new record would be joined to the torn
  // text, and the next scan would fail on that line.
  if (cut_at) {
    std::error_code ec;
    fs::resize_file(manifest, *cut_at, ec);
    if (ec) return fail(os_error("failed to append tool result manifest " + manifest.string(), ec.value()));
    TLOG_WARN(kLogTarget, "[tool_result_artifact] cut a torn last line off {} at byte {}", manifest.string(),
              *cut_at);
  }
  int fd = ::open(manifest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error("failed to open tool result manifest " + manifest.string(), errno));
  // The line feed goes into the same buffer as the record and comes last, so a write that stops
  // early leaves a line that scan_manifest recognises as torn.
  line += '\n';
  Status written = write_all(fd, line);
  ::close(fd);
  if (!written)
    return fail(written.error().context("failed to append tool result manifest " + manifest.string()));
  return {};
}

// canonical resolves symlinks and ".." and needs an existing path, so both sides are compared by
// their real location. A result of "." is the folder itself, and a leading ".." means the file
// lies outside it; both give none, as does any path that can't be resolved.
std::optional<fs::path> confined_artifact(const fs::path& conversation_folder, const fs::path& named) {
  std::error_code ec;
  fs::path base = fs::canonical(conversation_folder / kToolResultsDir, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(named, ec);
  if (ec) return std::nullopt;
  fs::path rel = file.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return file;
}

std::optional<std::string> read_text_file(const fs::path& file) {
  auto text = storage::read_file_if_readable(file);
  // Invalid UTF-8 counts as unreadable because the cutting by scalars in
  // expand_tool_result_evidence expects valid text.
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// The path named by the first "Full output saved to: " line with a non-empty rest.
std::optional<std::string> marker_artifact_path(std::string_view content) {
  for (std::string_view line : tool_result_lines(content)) {
    if (line.starts_with(kSavedToPrefix)) {
      auto rest = unicode::trim(line.substr(kSavedToPrefix.size()));
      if (!rest.empty()) return std::string(rest);
    }
  }
  return std::nullopt;
}

// Two layers of variant: a round result may hold an executed call's outcome, and that outcome may
// be Completed. Anything else gives null and is skipped.
const query_engine::outcome::Completed* completed_of(const RoundToolResult& result) {
  if (const auto* executed = std::get_if<query_engine::ToolCallOutcome>(&result))
    return std::get_if<query_engine::outcome::Completed>(executed);
  return nullptr;
}

// The saved file's bytes as valid UTF-8 (a file the command filled may end inside a character).
Result<std::string> read_saved_output(const tools::SavedOutputFile& saved) {
  std::ifstream in(saved.path(), std::ios::binary);
  if (!in) return fail(os_error("failed to open saved output " + saved.path().string(), errno ? errno : ENOENT));
  // Read at its size in one go: grown a character at a time, tens of MiB would pass through twice that.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(saved.path(), ec);
  std::string bytes(ec ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Fewer bytes than file_size reported may arrive, for instance if the file shrank in between;
  // the unread zero bytes are dropped here.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail(os_error("failed to read saved output " + saved.path().string(), EIO));
  // Repaired only when it needs it: the file may hold tens of MiB, and a copy is as large.
  if (unicode::is_valid_utf8(bytes)) return bytes;
  return unicode::to_valid_utf8_lossy(bytes);
}

void persist_one(const fs::path& conversation_folder, const query_engine::outcome::Completed& done,
                 std::map<std::string, std::string>& markers) {
  const std::string& content = done.result.content;
  // A limit of 0 turns persisting off for the result. Otherwise the limit is in bytes and
  // inclusive: 1000 bytes under a limit of 1000 stay inline, 1001 are persisted. The size tested
  // is that of the content, not of the saved output.
  if (done.result_size_limit == 0 || content.size() <= done.result_size_limit) return;
  // A result whose content is only the head of its output keeps the whole output in its artifact.
  const tools::SavedOutputFile* saved = done.result.saved_output.get();
  std::optional<std::string> whole;
  if (saved) {
    auto read = read_saved_output(*saved);
    if (read) {
      whole = std::move(*read);
    } else {
      TLOG_WARN(kLogTarget, "[tool_result_artifact] saved output unreadable tool_call_id={} tool={}: {}",
                done.tool_call_id, done.tool_name, read.error().message());
      // The artifact then holds just the content, so the cap line, which describes the saved file,
      // must not be added below.
      saved = nullptr;
    }
  }
  auto artifact = write_tool_result_artifact(conversation_folder, done.tool_call_id, done.tool_name,
                                             whole ? std::string_view(*whole) : std::string_view(content));
  if (!artifact) {
    TLOG_WARN(kLogTarget, "[tool_result_artifact] failed to persist tool_call_id={} tool={}: {}",
              done.tool_call_id, done.tool_name, artifact.error().message());
    // No marker is recorded for a result that couldn't be stored, so no text points at a missing
    // file. The other results of the round still go through.
    return;
  }
  std::string marker = persisted_tool_result_marker(*artifact);
  if (saved && saved->capped()) marker = with_saved_output_cap_line(std::move(marker), *saved);
  // Keyed by call id: if one round repeats an id, the later marker replaces the earlier.
  markers[done.tool_call_id] = std::move(marker);
}

}  // namespace

// The path line stands ahead of the preview, so marker_artifact_path, which takes the first match,
// isn't misled by output that contains the same phrase. Only the attributes are escaped; path and
// preview go in as they are.
std::string persisted_tool_result_marker(const ToolResultArtifactRef& artifact) {
  std::string out = "<persisted-tool-result tool_call_id=\"";
  out += escape_xml_attribute(artifact.tool_call_id);
  out += "\" tool_name=\"";
  out += escape_xml_attribute(artifact.tool_name);
  out += "\">\nFull output saved to: ";
  out += artifact.path;
  out += "\nOriginal chars: ";
  out += std::to_string(artifact.original_chars);
  out += "\nSha256: ";
  out += artifact.sha256;
  out +=
      "\nNote: Preview is incomplete. If omitted output matters, inspect or search the saved file. If the "
      "user "
      "requested a named deliverable, prefer using this evidence to update that deliverable instead of "
      "continuing "
      "broad exploratory reads.\nPreview:\n";
  out += artifact.preview;
  out += "\n</persisted-tool-result>";
  return out;
}

std::string with_saved_output_cap_line(std::string marker, const tools::SavedOutputFile& saved) {
  const std::string line = "\nSaved file incomplete: the command printed " + std::to_string(saved.total_bytes()) +
                           " bytes; only the first " + std::to_string(saved.bytes()) +
                           " bytes were saved (the limit of a saved output).";
  // The first "\nNote: " is normally the marker's own, as the preview comes after it. The line
  // therefore lands among the header fields; without a note it goes at the end.
  const auto note = marker.find("\nNote: ");
  marker.insert(note == std::string::npos ? marker.size() : note, line);
  return marker;
}

// Turns any id into a portable file name. "a/b" and "a:b" both give the stem "a_b", and long ids
// lose everything after 80 characters; the hash part, taken over the whole id, tells them apart.
std::string tool_result_artifact_file_name(std::string_view tool_call_id) {
  std::string stem;
  std::size_t pos = 0;
  while (pos < tool_call_id.size() && stem.size() < kStemChars) {
    // Advances by a whole scalar, so a multi-byte character becomes one underscore rather than
    // several.
    char32_t c = unicode::next_scalar(tool_call_id, pos);
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    stem += keep ? static_cast<char>(c) : '_';
  }
  // Holds for an empty id too, since an empty stem has no character other than an underscore.
  if (stem.find_first_not_of('_') == std::string::npos) stem = "tool-result";
  return stem + "-" + sha256_hex(tool_call_id).substr(0, 12) + ".txt";
}

Result<ToolResultArtifactRef> write_tool_result_artifact(const fs::path& conversation_folder,
                                                         std::string_view tool_call_id,
                                                         std::string_view tool_name,
                                                         std::string_view content) {
  const fs::path folder = conversation_folder / kToolResultsDir;
  const fs::path manifest = folder / kToolResultManifest;
  const std::string content_sha = sha256_hex(content);

  // Scanned before anything is created: the result decides whether a write is needed at all and
  // which name the file gets.
  auto scan = scan_manifest(manifest, tool_call_id, content_sha);
  if (!scan) return fail(scan.error());
  // Same id and same content: the earlier record is returned with its path and time, and neither a
  // file nor a manifest line is added.
  if (scan->same_content) return std::move(*scan->same_content);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return fail(os_error("failed to create tool result artifact directory " + folder.string(), ec.value()));

  std::string name = tool_result_artifact_file_name(tool_call_id);
  if (scan->id_known) {
    // The id already names other content (providers reuse ids such as "call_0"): this content gets its own
    // file.
    name.insert(name.size() - 4, "-" + content_sha.substr(0, 12));
  }
  const fs::path file = folder / name;
  // The file comes before its manifest line, so a failure here leaves no record naming an artifact
  // that couldn't be created.
  if (auto created = create_artifact(file, content); !created) return fail(created.error());

  ToolResultArtifactRef record;
  record.tool_call_id = std::string(tool_call_id);
  record.tool_name = std::string(tool_name);
  // Paths may hold arbitrary bytes, while the record is written as JSON, which needs valid UTF-8.
  record.path = unicode::to_valid_utf8_lossy(file.string());
  // Counted in scalars, not bytes, and over all the content that was stored rather than over the
  // preview.
  record.original_chars = unicode::scalar_count(content);
  record.preview =
      unicode::to_valid_utf8_lossy(content.substr(0, prefix_bytes(content, kArtifactPreviewChars)));
  record.sha256 = content_sha;
  record.created_at_ms = now_unix_millis();
  if (auto appended = append_manifest_line(manifest, scan->cut_at, to_json_text(record)); !appended)
    return fail(appended.error());
  return record;
}

// Returns markers by tool call id; results that didn't complete, stayed within their limit or
// couldn't be stored have no entry.
std::map<std::string, std::string> persist_tool_result_artifact(const fs::path& conversation_folder,
                                                                const std::vector<RoundToolResult>& results) {
  std::map<std::string, std::string> markers;
  for (const auto& result : results)
    if (const auto* done = completed_of(result)) persist_one(conversation_folder, *done, markers);
  return markers;
}

std::map<std::string, std::string> persist_tool_result_artifact(
    const fs::path& conversation_folder, const std::vector<query_engine::ToolCallOutcome>& outcomes) {
  std::map<std::string, std::string> markers;
  for (const auto& o : outcomes)
    if (const auto* done = std::get_if<query_engine::outcome::Completed>(&o))
      persist_one(conversation_folder, *done, markers);
  return markers;
}

// Works on a copy and leaves the input as it is. Both limits count scalars of artifact text; the
// wrapper, the repeated marker and the truncation line come on top, so the output can exceed
// total_budget. Earlier messages are served first.
std::vector<nlohmann::json> expand_tool_result_evidence(const fs::path& conversation_folder,
                                                        const std::vector<nlohmann::json>& messages,
                                                        std::size_t per_artifact_limit,
                                                        std::size_t total_budget) {
  std::vector<nlohmann::json> out = messages;
  if (per_artifact_limit == 0 || total_budget == 0) return out;
  std::size_t remaining = total_budget;
  for (auto& message : out) {
    // Once the budget is used up, the remaining markers stay as they are, still naming their
    // files.
    if (remaining == 0) break;
    if (!message.is_object()) continue;
    auto role = message.find("role");
    auto content = message.find("content");
    if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "tool")
      continue;
    if (content == message.end() || !content->is_string()) continue;
    const std::string& marker = content->get_ref<const std::string&>();
    if (!unicode::trim_start(marker).starts_with(kMarkerPrefix)) continue;
    auto named = marker_artifact_path(marker);
    if (!named) continue;
    std::optional<std::string> text;
    if (auto file = confined_artifact(conversation_folder, fs::path(*named))) text = read_text_file(*file);
    if (!text) {
      TLOG_WARN(kLogTarget, "[tool_result_artifact] failed to read compaction evidence artifact {}", *named);
      // An unreadable artifact keeps its plain marker and uses none of the budget.
      continue;
    }
    const std::size_t n = unicode::scalar_count(*text);
    // With a limit of 1000 and a budget of 1500, two artifacts of 5000 scalars get 1000 and then
    // 500.
    const std::size_t p = std::min(remaining, per_artifact_limit);
    std::string evidence;
    if (n <= p) {
      evidence = *text;
    } else if (p > 512) {
      // A share of 1000 keeps the first 500 and last 500 scalars. Subtracting head from p gives
      // the odd scalar to the tail: 1001 becomes 500 and 501.
      const std::size_t head = p / 2;
      evidence = text->substr(0, prefix_bytes(*text, head));
      evidence +=
          "\n[artifact evidence truncated: original chars=" + std::to_string(n) + ", omitted middle]\n";
      evidence += text->substr(suffix_start(*text, p - head));
    } else {
      // Shares of 512 or less aren't split: the 500 scalars from the example above are all taken
      // from the start, without a truncation line.
      evidence = text->substr(0, prefix_bytes(*text, p));
    }
    std::string wrapped = "<persisted-tool-result-evidence>\nOriginal reference:\n";
    // `marker` refers to the string inside the message, so it must be copied here before the
    // message content is replaced.
    wrapped += marker;
    wrapped += "\nRecovered artifact content for compaction:\n";
    wrapped += evidence;
    wrapped += "\n</persisted-tool-result-evidence>";
    *content = std::move(wrapped);
    // A short artifact is charged only for its own length, leaving the rest to later ones. The
    // smaller value never exceeds what remains, so the unsigned subtraction can't wrap.
    remaining -= std::min(p, n);
  }
  return out;
}

}  // namespace tarvo::runtime::chat
