/*
 * Builds the JSON cards that describe a conversation's generated files. For each entry
 * build_generated_file_cards copies a fixed set of members, works out the file's location, and
 * then, if delivery results were given, marks the card when the file came out in another format
 * than requested. Locations are tried from the most specific root to the most general, and a path
 * is produced even when no file is found there. The input entries are left unchanged, and the
 * cards keep their order.
 */
#include "server/turn_host/generated_file_cards.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "server/turn_host/chat_runtime.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::turn_host {

namespace {
// The camel-case key wins by being present: if it holds something other than text the answer is
// empty, and the snake-case key is not consulted.
std::string text_member(const nlohmann::json& obj, const char* camel, const char* snake) {
  for (const char* key : {camel, snake}) {
    auto it = obj.find(key);
    if (it != obj.end()) return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

// Changes only the bytes a to z, so "docx" becomes "DOCX" and the bytes of multi-byte characters
// stay intact.
std::string upper_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return s;
}
}  // namespace

void apply_delivery_degradation(nlohmann::json& card, const nlohmann::json& delivered) {
  if (!card.is_object() || !delivered.is_array()) return;
  std::string id;
  if (auto it = card.find("id"); it != card.end() && it->is_string()) id = it->get<std::string>();
  for (const auto& file : delivered) {
    if (!file.is_object()) continue;
    // One spelling is chosen per file, so a "fileId" that does not match is not made up for by a
    // matching "file_id".
    auto key = file.contains("fileId") ? "fileId" : "file_id";
    auto it = file.find(key);
    if (it == file.end() || !it->is_string() || it->get<std::string>() != id) continue;
    auto requested = text_member(file, "requestedFormat", "requested_format");
    auto actual = text_member(file, "actualFormat", "actual_format");
    // Requested "pdf" with actual "docx" marks the card and names PDF and DOCX in the notice.
    // Without a requested format, or with equal ones, the card stays as it was.
    if (!requested.empty() && requested != actual) {
      card["isDegraded"] = true;
      card["requestedFormat"] = requested;
      card["degradationNotice"] =
          upper_ascii(requested) + " 转换失败，已降级为 " + upper_ascii(actual) + " 格式";
    }
    return;  // only the first matching delivery counts
  }
}

namespace {
const char* const kCopiedMembers[] = {"id",       "fileName",  "storageScope",  "storageRoot",
                                      "fileType", "fileSize",  "category",      "version",
                                      "isLatest", "createdAt", "createdByStep", "description"};

std::string string_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_ascii_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Prefers a path that the file manager finds to exist and otherwise takes its full path for the
// stored name, so the caller gets a path either way.
std::filesystem::path under_workspace_root(const std::string& stored, const storage::FileManager& files) {
  if (auto p = files.existing_stored_file_path(stored)) return *p;
  return files.full_path(stored);
}

std::filesystem::path under_base(const std::filesystem::path& base, const std::string& stored) {
  if (auto p = storage::resolve_stored_file(base, stored)) return *p;
  return base / stored;  // unchecked: the card still names where the file was meant to be
}
}  // namespace

// Workspace entries try the root recorded in the entry, then the conversation's authorized
// workspace, then the general workspace. Other entries look in the conversation's folder first and
// fall back to the general workspace.
std::filesystem::path generated_file_path(const nlohmann::json& entry,
                                          const std::filesystem::path& store_root,
                                          const std::string& conversation_id,
                                          const storage::FileManager& files) {
  const std::string stored = string_member(entry, "storedPath");
  if (string_member(entry, "storageScope") == "workspace") {
    // The presence check must come first, because indexing a const JSON object with a missing key
    // is undefined. A root that is not an object, or has a blank path, falls through to the next
    // choice.
    if (entry.contains("storageRoot")) {
      const std::string root = string_member(entry["storageRoot"], "path");
      if (!is_ascii_blank(root)) return under_base(root, stored);
    }
    // A conversation record that cannot be loaded is treated like one without an authorized
    // workspace.
    if (auto meta = storage::file_store::load_conversation_meta(store_root, conversation_id);
        meta && meta->authorized_workspace)
      return under_base(meta->authorized_workspace->root_path, stored);
    return under_workspace_root(stored, files);
  }
  // Unlike the workspace branches above, this one uses the folder only if the stored file resolves
  // there.
  if (auto p = storage::resolve_stored_file(store_root / "conversations" / conversation_id, stored))
    return *p;
  return under_workspace_root(stored, files);
}

std::vector<nlohmann::json> build_generated_file_cards(const ChatRuntime& state,
                                                       const std::string& conversation_id,
                                                       const std::vector<nlohmann::json>& entries,
                                                       const std::optional<nlohmann::json>& delivered) {
  const auto store = storage::resolve_file_store(state.root_store, state.user_storage);
  // Without a configured manager, a temporary one over the store's "workspace" folder serves this
  // call.
  const auto files = state.file_manager ? state.file_manager
                                        : std::make_shared<storage::FileManager>(store->root() / "workspace");
  std::vector<nlohmann::json> cards;
  cards.reserve(entries.size());
  for (const auto& entry : entries) {
    nlohmann::json card = nlohmann::json::object();
    for (const char* key : kCopiedMembers) {
      auto it = entry.find(key);  // nothing found in a value that is not an object
      // Missing members become null, so each card has the same set of keys whatever the entry
      // contains.
      card[key] = it != entry.end() ? *it : nlohmann::json();
    }
    card["filePath"] = generated_file_path(entry, store->root(), conversation_id, *files).string();
    card["actions"] = nlohmann::json::array();
    // Must follow the copying above, since deliveries are matched by the card's own "id".
    if (delivered) apply_delivery_degradation(card, *delivered);
    cards.push_back(std::move(card));
  }
  return cards;
}

}  // namespace tarvo::server::turn_host
