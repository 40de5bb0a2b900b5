/*
 * Works in two passes over the files a conversation's messages link to. The first pass reads and
 * judges: it finds the user message before the linking one, checks its wording and the file's
 * creation time, and works out which root holds the file. The second writes a file entry and then
 * an artifact record on the message for each file that passed. Ids are derived from the
 * conversation and path, so a repeated run recognises what it has already indexed.
 */
#include "server/cloud_sync/legacy_artifact_index.h"

#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_record.h"
#include "common/markdown_links.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "platform/file_times.h"
#include "runtime/chat/keyword_match.h"
#include "sharing/share_turns.h"
#include "server/cloud_sync/artifact_roots.h"
#include "server/cloud_sync/local_sync_item.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;
using nlohmann::json;
using runtime::chat::contains_any_keyword;

namespace {

// Five minutes, allowed on both sides of the turn when a file's creation time is compared with its
// messages.
constexpr std::int64_t kTurnWindowMs = 300000;

// Carries what the first pass learned to the second. `local_path` is the path as linked, while
// `stored_path` is relative to the folder that holds the file; `storage_root` is set just for the
// "workspace" scope.
struct Candidate {
  std::string id;
  std::string file_name;
  std::string file_type;
  fs::path local_path;
  std::string stored_path;
  std::string storage_scope;
  std::string message_id;
  std::optional<file_store::FileStorageRoot> storage_root;
  std::uint64_t size_bytes = 0;
};

std::int64_t unix_millis(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// An unreadable timestamp gives no value rather than zero, so the caller can mark the file
// unresolved instead of comparing it with 1970.
std::optional<std::int64_t> created_at_millis(const file_store::StoredMessage& message) {
  auto parsed = parse_rfc3339(message.created_at);
  if (!parsed) return std::nullopt;
  return unix_millis(*parsed);
}

// Content of another shape yields empty text, which matches no keyword, so the file is passed
// over.
std::string request_text(const file_store::StoredMessage& message) {
  if (!message.content.is_object()) return {};
  auto it = message.content.find("text");
  return it != message.content.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The place of a canonical file: inside the conversation folder, else inside the first root that holds it.
bool place_candidate(const fs::path& file, const fs::path& conversation_dir,
                     const sharing::ResolvedConversationWorkspace& roots, Candidate& out) {
  // Both sides are canonical before the prefix test, so links in either path do not hide a match.
  // The conversation folder is tried first and wins even when it lies inside a workspace root.
  if (auto folder = canonical_path_or_none(conversation_dir);
      folder && starts_with_components(file, *folder)) {
    out.stored_path = slash_path_text(file.lexically_relative(*folder));
    out.storage_scope = "conversation";
    return true;
  }
  // Order matters when roots overlap or are equal: the first match gives the kind. With the
  // effective workspace at /w/a and the workspace root at /w, the file /w/a/b.pdf is stored as
  // "b.pdf", not "a/b.pdf".
  const std::pair<const fs::path*, std::string> tries[] = {{&roots.effective_workspace, roots.source},
                                                           {&roots.default_folder, "defaultFolder"},
                                                           {&roots.workspace_root, "workspacePath"}};
  for (const auto& [root, kind] : tries) {
    auto canonical = canonical_path_or_none(*root);
    if (!canonical || !starts_with_components(file, *canonical)) continue;
    out.stored_path = slash_path_text(file.lexically_relative(*canonical));
    out.storage_scope = "workspace";
    file_store::FileStorageRoot storage_root;
    storage_root.kind = kind;
    storage_root.path = lossy_path_text(*canonical);
    const std::string last = canonical->filename().native();
    // A root such as "/" has no last component, and a name that is not UTF-8 cannot go into JSON
    // text, so both leave the display name unset.
    if (!last.empty() && unicode::is_valid_utf8(last)) storage_root.display_name = last;
    out.storage_root = std::move(storage_root);
    return true;
  }
  return false;
}

json artifact_record(const Candidate& c, const std::string& created_at, json file_path) {
  json record = json::object();
  record["id"] = c.id;
  record["fileName"] = c.file_name;
  record["filePath"] = std::move(file_path);
  record["storedPath"] = c.stored_path;
  record["storageScope"] = c.storage_scope;
  record["storageRoot"] = c.storage_root ? json(encode(*c.storage_root)) : json(nullptr);
  record["fileType"] = c.file_type;
  record["fileSize"] = c.size_bytes;
  record["category"] = "artifact";
  record["version"] = 1;
  record["isLatest"] = true;
  record["createdAt"] = created_at;
  record["description"] = "";
  record["actions"] = json::array();
  return record;
}

// Success here does not mean a record was written: a message that is gone, content or a list of
// another shape, and an artifact already listed all return without an update.
Status record_on_message(file_store::FileStore& store, std::string_view conversation_id, const Candidate& c) {
  auto messages = file_store::load_conversation_messages(store.root(), conversation_id);
  if (!messages) return fail(messages.error());
  for (auto& message : *messages) {
    if (message.id != c.message_id) continue;
    if (!message.content.is_object()) return {};
    // Indexing a missing member creates it as null, which the next line turns into an empty list.
    // This changes the loaded copy; the store sees it through update_message at the end.
    json& list = message.content["generatedFiles"];
    if (list.is_null()) list = json::array();
    if (!list.is_array()) return {};
    for (const auto& element : list)
      if (element.is_object() && element.contains("id") && element["id"] == c.id) return {};
    auto file_path = path_json_value(c.local_path);
    if (!file_path) return fail(file_path.error());
    list.push_back(artifact_record(c, message.created_at, std::move(*file_path)));
    return store.update_message(message.id, conversation_id, to_json_text(message.content));
  }
  return {};
}

}  // namespace

// Three tests run from strict phrases to loose word pairs. "Generate a file" passes on the phrase
// alone, "create a PDF" needs its verb and noun, and "write a report" passes on the last test.
bool mentions_file_output(std::string_view text) {
  // The keyword lists are in lower case, so the text has to be lowered before the first lookup.
  const std::string lower = unicode::to_lower(text);
  if (contains_any_keyword(
          lower,
          {"输出到",       "输出文件",  "生成文件",    "生成以下",        "生成一份",       "生成一套",
           "创建文件",     "保存到",    "保存为",      "保存成",          "导出",           "产物",
           "交付文件",     "output to", "output file", "generate a file", "generate files", "create a file",
           "create files", "save to",   "save as",     "export",          "deliverable",    "artifact"}))
    return true;
  const bool output_verb =
      contains_any_keyword(lower, {"生成", "创建", "制作", "输出", "导出", "保存", "交付", "generate",
                                   "create", "produce", "export", "save", "deliver", "output"});
  const auto document_noun = [&lower] {
    return contains_any_keyword(
        lower,
        {"文档",   "报告",     "报表",    "表格",        "清单",     "方案",         "幻灯片",   "演示文稿",
         "压缩包", "图片",     "网页",    "页面",        "文本",     "html",         "markdown", "csv",
         "json",   "txt",      "png",     "jpg",         "jpeg",     "gif",          "webp",     "bmp",
         "svg",    "pdf",      "ppt",     "pptx",        "word",     "excel",        "xlsx",     "xls",
         "docx",   "document", "report",  "spreadsheet", "workbook", "presentation", "slides",   "archive",
         "image",  "web page", "webpage", "text file"});
  };
  // Returning here skips no chance of a match: the writing verbs below need the same document
  // nouns. "File" counts with an output verb but not with a writing verb, so "write a file" is
  // refused.
  if (output_verb) return contains_any_keyword(lower, {"文件", "file", "files"}) || document_noun();
  if (contains_any_keyword(lower, {"写", "做", "整理", "write", "make", "prepare"})) return document_noun();
  return false;
}

// The NUL keeps the two parts apart: without it, conversation "a" with path "bc" would hash like
// "ab" with "c". Changing the recipe would give files already indexed new ids and index them
// again.
std::string legacy_artifact_id(std::string_view conversation_id, const fs::path& local_path) {
  std::string bytes(conversation_id);
  bytes.push_back('\0');
  bytes += lossy_path_text(local_path);
  return "legacy-artifact-" + sha256_hex(bytes);
}

// `positions` must map message ids to indexes into this same `messages` vector, since its values
// are used as subscripts unchecked against the size. `resolved` is never set to true here, so the
// caller has to initialise it.
Result<std::uint64_t> index_legacy_artifacts(file_store::FileStore& store, std::string_view conversation_id,
                                             const std::vector<file_store::StoredMessage>& messages,
                                             const std::map<std::string, std::size_t>& positions,
                                             const sharing::ResolvedConversationWorkspace& roots,
                                             const fs::path& conversation_dir, bool& resolved) {
  auto content = sharing::collect_share_content(store.root(), std::string(conversation_id), roots);
  if (!content) return fail(content.error());
  std::vector<Candidate> candidates;
  for (const auto& item : *content) {
    if (item.source != "generated") continue;
    auto existing = file_store::find_generated_file_value(store.root(), item.entry_id, conversation_id);
    if (!existing) return fail(existing.error());
    // The file already has an entry under its own id, so there is nothing to add.
    if (*existing) continue;
    if (!item.local_path || item.message_ids.empty() || positions.empty()) continue;
    auto at = positions.find(item.message_ids.front());
    // A link in the very first message has no earlier request that could have asked for the file.
    if (at == positions.end() || at->second == 0) continue;
    const std::size_t k = at->second;
    std::optional<std::size_t> user;
    // The test comes before the decrement, so with k = 3 the loop visits 2, 1 and 0 and stops at
    // the nearest user message.
    for (std::size_t i = k; i-- > 0;)
      if (messages[i].role == "user") {
        user = i;
        break;
      }
    if (!user) continue;
    if (!mentions_file_output(request_text(messages[*user]))) continue;
    auto times = platform::file_times(*item.local_path);
    std::optional<std::int64_t> created;
    if (times && times->created) created = unix_millis(*times->created);
    const auto asked = created_at_millis(messages[*user]);
    const auto linked = created_at_millis(messages[k]);
    // Without all three times the file cannot be judged either way, so it is reported as
    // unresolved. The skips above are settled answers and leave the flag alone.
    if (!created || *created < 0 || !asked || !linked) {
      resolved = false;
      continue;
    }
    // If the user asked at 10:00 and the linking message is from 10:02, creation times from 09:55
    // to 10:07 are accepted, both ends included. A bound that falls before 1970 is not applied.
    const std::int64_t earliest = *asked - kTurnWindowMs;
    const std::int64_t latest = *linked + kTurnWindowMs;
    if ((earliest >= 0 && *created < earliest) || (latest >= 0 && *created > latest)) continue;
    auto file = canonical_path_or_none(*item.local_path);
    Candidate candidate;
    // The conversation folder must resolve too, even for a file that lies in a workspace root;
    // otherwise the file counts as unresolved.
    if (!file || !canonical_path_or_none(conversation_dir) ||
        !place_candidate(*file, conversation_dir, roots, candidate)) {
      resolved = false;
      continue;
    }
    // Hashes the path as linked, not the canonical one, and `local_path` below keeps the same
    // form.
    candidate.id = legacy_artifact_id(conversation_id, *item.local_path);
    candidate.file_name = item.file_name;
    candidate.file_type = item.file_type;
    candidate.local_path = *item.local_path;
    candidate.message_id = item.message_ids.front();
    candidate.size_bytes = item.size_bytes;
    candidates.push_back(std::move(candidate));
  }
  // Writing starts after every file has been judged, so an error in the loop above returns before
  // this one has added an entry.
  std::uint64_t created_entries = 0;
  for (const auto& c : candidates) {
    // This looks up the derived id, where the first pass looked up the entry id from the share
    // content. It also stops the second of two candidates with the same path, as the first has
    // just added their common id.
    auto existing = file_store::find_generated_file_value(store.root(), c.id, conversation_id);
    if (!existing) return fail(existing.error());
    if (*existing) continue;
    // A path that is not text cannot be recorded on the message; it waits rather than half-indexing.
    if (!unicode::is_valid_utf8(c.local_path.native())) continue;
    file_store::NewGeneratedFile entry;
    entry.file_id = c.id;
    entry.conversation_id = std::string(conversation_id);
    entry.message_id = c.message_id;
    entry.file_name = c.file_name;
    entry.stored_path = c.stored_path;
    entry.file_type = c.file_type;
    // Sizes are capped at the largest signed 64-bit value, so a larger unsigned one does not turn
    // negative when kept as signed.
    entry.file_size = std::min<std::uint64_t>(c.size_bytes, std::numeric_limits<std::int64_t>::max());
    entry.category = "artifact";
    entry.version = 1;
    entry.is_latest = true;
    if (auto added = store.add_file_entry(entry, c.storage_scope, c.storage_root); !added)
      return fail(added.error());
    if (auto recorded = record_on_message(store, conversation_id, c); !recorded)
      return fail(recorded.error());
    ++created_entries;
  }
  return created_entries;
}

}  // namespace tarvo::server::cloud_sync
