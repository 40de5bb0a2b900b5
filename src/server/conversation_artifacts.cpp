/*
 * Connects a conversation's generated files with their places on disk and with the messages that
 * mention them. Recording goes from the file index to the messages: the entry yields one local
 * path and one record, then the loaded messages are adjusted in memory and written back through
 * the store where something was touched. Resolving and recording read a reference alike: the scope
 * "workspace" takes its root from storageRoot.path, and any other scope means the conversation's
 * own folder.
 */
#include "server/conversation_artifacts.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/markdown_links.h"
#include "sharing/artifact_refs.h"
#include "server/artifact_links.h"
#include "server/projects/cloud_item_paths.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"

namespace tarvo::server {

namespace fs = std::filesystem;

Result<std::vector<fs::path>> conversation_workspace_root(storage::file_store::FileStore& store,
                                                          const fs::path& data_home,
                                                          std::string_view conversation_id) {
  (void)data_home;  // the store's root is the account's root under it
  // The id becomes a folder name further down, so it is checked before any path is built from it.
  auto checked = storage::file_store::check_store_conversation_id(conversation_id);
  if (!checked) return fail(checked.error().to_error());
  std::vector<fs::path> roots;
  // A conversation without a readable conv.json simply has no authorised workspace.
  if (auto meta = storage::file_store::read_conversation_meta(store.root(), conversation_id);
      meta && meta->authorized_workspace && !meta->authorized_workspace->root_path.empty())
    roots.emplace_back(meta->authorized_workspace->root_path);
  // Unlike a missing conv.json, a configuration read error fails the whole call; an unset or empty
  // value is just skipped.
  for (const char* key : {"workspacePath", "defaultFolder"}) {
    auto value = store.get_config_value(key);
    if (!value) return fail(value.error());
    if (*value && !(*value)->empty()) roots.emplace_back(**value);
  }
  // Added unconditionally, so a successful result is never empty. Roots that coincide are not
  // merged.
  roots.push_back(store.root() / "conversations" / std::string(conversation_id));
  return roots;
}

namespace {

// The pointer leads into the object itself and holds only while that object lives and keeps the
// member. A member that is present with the value null gives a non-null pointer.
const nlohmann::json* member_of(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The message-side record of a generated file entry.
nlohmann::json artifact_record(const nlohmann::json& view, std::string_view file_id,
                               const fs::path& local_path) {
  // The fallback serves an absent member only: a "fileSize" stored as null stays null, while a
  // missing one becomes 0.
  auto copied = [&](const char* name, nlohmann::json fallback) {
    const nlohmann::json* value = member_of(view, name);
    return value != nullptr ? *value : fallback;
  };
  nlohmann::json record = nlohmann::json::object();
  record["id"] = std::string(file_id);
  record["fileName"] = copied("fileName", "artifact");
  record["filePath"] = local_path.string();
  const nlohmann::json* stored = member_of(view, "storedPath");
  // storedPath and storageScope are also tested for type, so a null or a number there turns into
  // the default instead of being copied.
  record["storedPath"] = stored != nullptr && stored->is_string() ? *stored : nlohmann::json("");
  const nlohmann::json* scope = member_of(view, "storageScope");
  record["storageScope"] = scope != nullptr && scope->is_string() ? *scope : nlohmann::json("conversation");
  record["storageRoot"] = copied("storageRoot", nullptr);
  record["fileType"] = copied("fileType", "file");
  record["fileSize"] = copied("fileSize", 0);
  record["category"] = copied("category", "artifact");
  record["version"] = copied("version", 1);
  record["isLatest"] = copied("isLatest", true);
  record["createdAt"] = copied("createdAt", nullptr);
  record["description"] = copied("description", "");
  record["actions"] = nlohmann::json::array();
  return record;
}

// Every link of the text that designates this file, pointed at its local path (in angle brackets).
std::optional<std::string> relink_text(const std::string& text, const nlohmann::json& files,
                                       std::string_view file_id, const fs::path& local_path) {
  // All the message's entries take part in the match, not just this file's, so a link that
  // designates another entry can be told apart by id and left alone.
  std::vector<nlohmann::json> records;
  for (const auto& element : files) records.push_back(element);
  const std::string encoded = encode_artifact_link_target(local_path.string());
  return replace_link_destinations(text, encoded, [&](const MarkdownLinkTarget& link) {
    const nlohmann::json* designated = sharing::find_generated_file_entry(link.destination, records);
    return designated != nullptr && designated->is_object() &&
           designated->value("id", std::string()) == file_id;
  });
}

}  // namespace

// Gives none for a reference without a text storedPath. A "workspace" reference without a text
// storageRoot.path also gives none; it does not fall back to the conversation's folder.
std::optional<fs::path> resolve_stored_artifact_path(const storage::file_store::FileStore& store,
                                                     std::string_view conversation_id,
                                                     const nlohmann::json& reference) {
  if (!reference.is_object()) return std::nullopt;
  const nlohmann::json* stored = member_of(reference, "storedPath");
  if (stored == nullptr || !stored->is_string()) return std::nullopt;
  const nlohmann::json* scope = member_of(reference, "storageScope");
  fs::path root = store.root() / "conversations" / std::string(conversation_id);
  if (scope != nullptr && scope->is_string() && *scope == "workspace") {
    const nlohmann::json::json_pointer pointer("/storageRoot/path");
    if (!reference.contains(pointer) || !reference.at(pointer).is_string()) return std::nullopt;
    root = reference.at(pointer).get<std::string>();
  }
  return resolve_under_root(root, stored->get<std::string>());
}

std::optional<fs::path> resolve_under_root(const fs::path& root, const std::string& stored_path) {
  std::error_code ec;
  // canonical() follows symbolic links and fails for a path that does not exist, so the
  // containment test below compares real locations. With the root /w, "a/../b.txt" is tested as
  // /w/b.txt when folder a and the file exist.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (!ec) {
    // An absolute stored path is taken as it is and still has to lie under the root to be returned
    // here.
    const fs::path candidate =
        fs::path(stored_path).is_absolute() ? fs::path(stored_path) : canonical_root / stored_path;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (!ec && !fs::is_directory(canonical, ec) && starts_with_components(canonical, canonical_root))
      return canonical;
  }
  // Also serves a file that is not on disk yet, or a root that does not exist, where canonical()
  // has nothing to resolve.
  auto joined = projects::safe_join_cloud_path(root, stored_path);
  if (!joined) return std::nullopt;
  return *joined;
}

Status record_conversation_artifacts(storage::file_store::FileStore& store, std::string_view conversation_id,
                                     std::string_view file_id, bool attach_to_owner) {
  auto entry = storage::file_store::find_generated_file_value(store.root(), file_id, conversation_id);
  if (!entry) return fail(entry.error());
  // No index entry is a success without any change, as is a workspace entry without a root path
  // below.
  if (!*entry) return {};
  const nlohmann::json& view = **entry;
  const nlohmann::json* stored = member_of(view, "storedPath");
  const std::string stored_path = stored != nullptr && stored->is_string() ? stored->get<std::string>() : "";
  const nlohmann::json* scope = member_of(view, "storageScope");
  fs::path local_path;
  if (scope != nullptr && scope->is_string() && *scope == "workspace") {
    const nlohmann::json::json_pointer pointer("/storageRoot/path");
    if (!view.contains(pointer) || !view.at(pointer).is_string()) return {};
    local_path = fs::path(view.at(pointer).get<std::string>()) / stored_path;
  } else {
    local_path = store.root() / "conversations" / std::string(conversation_id) / stored_path;
  }
  const nlohmann::json* owner = member_of(view, "messageId");
  const std::string owner_id = owner != nullptr && owner->is_string() ? owner->get<std::string>() : "";
  // Kept apart from owner_id because a missing messageId reads as "", which must not count as an
  // owner.
  const bool has_owner = owner != nullptr && owner->is_string();
  const nlohmann::json record = artifact_record(view, file_id, local_path);
  auto messages = storage::file_store::load_conversation_messages(store.root(), conversation_id);
  if (!messages) return fail(messages.error());
  // Each message is handled in a fixed order: links first, then the record, then one write
  // covering both.
  for (auto& message : *messages) {
    nlohmann::json& content = message.content;
    if (!content.is_object()) continue;
    bool changed = false;
    auto text = content.find("text");
    auto listed = content.find("generatedFiles");
    // The links are matched against the records as they stand before the refresh below. Refreshing
    // first would replace the old paths in the list that the text's links are looked up in.
    if (text != content.end() && text->is_string() && listed != content.end() && listed->is_array())
      if (auto relinked = relink_text(text->get<std::string>(), *listed, file_id, local_path)) {
        *text = std::move(*relinked);
        changed = true;
      }
    // Subscripting adds the member when it is missing. That happens in the loaded copy, so an
    // otherwise untouched message is not written with an empty list. A value that is neither null
    // nor an array is left as it is.
    nlohmann::json& files = content["generatedFiles"];
    if (files.is_null()) files = nlohmann::json::array();
    if (files.is_array()) {
      nlohmann::json* found = nullptr;
      for (auto& element : files)
        if (element.is_object() && element.value("id", std::string()) == file_id) {
          found = &element;
          break;
        }
      // A record already listed is refreshed in place, even with attach_to_owner set, so repeated
      // calls do not add a second one. Only the first element with this id is refreshed.
      if (found != nullptr) {
        for (const char* key : {"id", "fileName", "filePath", "storedPath", "storageScope", "storageRoot",
                                "fileType", "fileSize", "version", "isLatest"})
          (*found)[key] = record[key];
        // These are filled in only when absent, so the message's own values, such as its actions,
        // survive the refresh. A member present as null counts as present.
        for (const char* key : {"category", "createdAt", "description", "actions"})
          if (!found->contains(key)) (*found)[key] = record[key];
        // Set without comparing values: a message that lists the file is written again even if the
        // record was already up to date.
        changed = true;
      } else if (attach_to_owner && has_owner && owner_id == message.id) {
        // The shared record is copied because createdAt may be filled from this message: an entry
        // without a creation time takes the message's.
        nlohmann::json copy = record;
        if (copy["createdAt"].is_null()) copy["createdAt"] = message.created_at;
        files.push_back(std::move(copy));
        changed = true;
      }
    }
    if (!changed) continue;
    // A failed write ends the call, and messages written before it keep their new content.
    if (auto updated = store.update_message(message.id, conversation_id, to_json_text(content)); !updated)
      return updated;
  }
  return {};
}

}  // namespace tarvo::server
