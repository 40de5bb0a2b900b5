#include "web_api/files/conversation_file_resolution.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "storage/file_manager.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/store_bundle.h"
#include "storage/file_store/upload_paths.h"
#include "storage/path_ids.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/files/workspace_stores.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The member `path` of `storageRoot` when it is a text with something but white space; used untrimmed.
std::optional<std::string> storage_root_path(const json& view) {
  auto root = view.find("storageRoot");
  if (root == view.end() || !root->is_object()) return std::nullopt;
  auto path = root->find("path");
  if (path == root->end() || !path->is_string()) return std::nullopt;
  const std::string& text = path->get_ref<const std::string&>();
  if (unicode::trim(text).empty()) return std::nullopt;
  return text;
}

bool workspace_scope(const json& view) {
  auto scope = view.find("storageScope");
  return scope != view.end() && scope->is_string() && scope->get_ref<const std::string&>() == "workspace";
}

}  // namespace

Result<fs::path> resolve_conversation_file(const storage::file_store::StoreBundle& bundle,
                                           const storage::FileManager& file_manager, std::string_view file_id,
                                           std::string_view conversation_id, const fs::path& data_home) {
  // The id becomes a folder name below: one plain component or nothing is read.
  if (auto safe = require_safe_id("conversationId", conversation_id); !safe) return fail(safe.error().message);

  std::optional<json> view;
  bool attached = false;
  auto uploaded = bundle.file_index->find_uploaded_file(file_id, conversation_id);
  if (!uploaded) return fail(uploaded.error().message());
  if (*uploaded) {
    view = std::move(**uploaded);
    attached = true;
  } else {
    auto generated = bundle.file_index->find_generated_file(file_id, conversation_id);
    if (!generated) return fail(generated.error().message());
    if (!*generated) return fail("File not found or does not belong to this conversation");
    view = std::move(**generated);
  }

  auto stored = view->is_object() ? view->find("storedPath") : view->end();
  if (!view->is_object() || stored == view->end() || !stored->is_string())
    return fail("Invalid file record: missing storedPath");
  const std::string stored_path = stored->get<std::string>();

  if (!workspace_scope(*view)) {
    const fs::path conversation_dir = bundle.root / "conversations" / std::string(conversation_id);
    if (auto found = storage::resolve_stored_file(conversation_dir, stored_path)) return found;
    if (attached) {
      if (auto found = storage::file_store::resolve_data_home_attachment(data_home, stored_path))
        return found;
      // A file picked in the conversation's workspace, named by its absolute path.
      if (fs::path(stored_path).is_absolute())
        if (auto meta = storage::file_store::read_conversation_meta(bundle.root, conversation_id);
            meta && meta->authorized_workspace)
          if (auto found =
                  storage::resolve_stored_file(fs::path(meta->authorized_workspace->root_path), stored_path))
            return found;
    }
    return file_manager.existing_stored_file_path(stored_path);
  }
  if (auto root = storage_root_path(*view)) return storage::resolve_stored_file(fs::path(*root), stored_path);
  if (auto meta = storage::file_store::read_conversation_meta(bundle.root, conversation_id);
      meta && meta->authorized_workspace) {
    if (auto found = storage::resolve_stored_file(fs::path(meta->authorized_workspace->root_path), stored_path))
      return found;
  }
  return file_manager.existing_stored_file_path(stored_path);
}

ApiResult<fs::path> resolve_conversation_file(const WebApiState& state, std::string_view file_id,
                                              std::string_view conversation_id) {
  auto store = require_store(state);
  if (!store) return tl::unexpected(store.error());
  auto file_manager = state_file_manager(state);
  if (!file_manager) return tl::unexpected(unprocessable_error(file_manager.error().message()));
  const storage::file_store::StoreBundle bundle = storage::file_store::build_store_bundle(*store);
  auto resolved =
      resolve_conversation_file(bundle, **file_manager, file_id, conversation_id, state_data_home(state));
  if (!resolved) return tl::unexpected(unprocessable_error(resolved.error().message()));
  return std::move(*resolved);
}

}  // namespace tarvo::web_api
