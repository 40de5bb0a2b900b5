#include "web_api/conversations/conversation_workspace_root.h"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "common/sha256.h"
#include "common/time_text.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

// Component by component: "a/b/" and "a//b" name the folder "a/b" does.
fs::path comparable(const fs::path& p) {
  fs::path normal = p.lexically_normal();
  if (!normal.empty() && !normal.has_filename() && normal != normal.root_path())
    normal = normal.parent_path();
  return normal;
}

ApiResult<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(unprocessable_error(ec.message()));
  return {};
}

}  // namespace

fs::path default_workspace_folder(const fs::path& data_home) { return data_home / "defaultFolder"; }

fs::path cloud_unlinked_marker_path(const fs::path& base, std::string_view project_id) {
  return base / "unlinked" / sha256_hex(project_id);
}

ApiResult<ConversationWorkspace> list_conversation_storage_roots(const WebApiState& state,
                                                                 std::string_view conversation_id) {
  auto id = require_safe_id("conversationId", conversation_id);
  if (!id) return tl::unexpected(id.error());
  auto fallback = require_store(state);
  if (!fallback) return tl::unexpected(fallback.error());

  const fs::path default_folder = default_workspace_folder(state_data_home(state));
  const auto& users = core(state).user_storage;
  const std::uint64_t generation = users ? users->scope_generation() : 0;
  auto read = [&] {
    return storage::file_store::read_conversation_meta_via_scope(*fallback, users, id->str(), id->str());
  };
  auto stored = read();
  // A sign-out or sign-in that switched the account's folder under the read is not a damaged record: read
  // again where the conversation is now. A conversation another account holds is, to the page of the one
  // signed in (which named its own account correctly), an unknown id like any other not on file here; with
  // nobody signed in it is the account change the page must hear of.
  if (!stored && users && users->scope_generation() != generation) stored = read();
  if (!stored && users) {
    const auto current = users->current_user_key();
    if (storage::held_by_another_account(users->data_home(), current, id->str()))
      return tl::unexpected(current ? unknown_conversation_error() : account_changed_error());
  }
  if (!stored) return tl::unexpected(conversation_read_error(stored.error()));
  if (*stored) {
    const auto& bound = **stored;
    ConversationWorkspace workspace{bound.id, id->str(), fs::path(bound.root_path), bound.display_name,
                                    bound.authorized_at};
    if (comparable(workspace.root_path) == comparable(default_folder))
      workspace.display_name = kDefaultFolderDisplayName;
    return workspace;
  }

  const std::string now = format_rfc3339(std::chrono::system_clock::now());
  if (auto user_store = require_login(state)) {
    auto meta = storage::file_store::read_conversation_meta((*user_store)->root(), id->str());
    if (meta && meta->source_project) {
      fs::path folder = cloud_unlinked_marker_path(default_folder, meta->source_project->id);
      if (auto made = create_folder(folder); !made) return tl::unexpected(made.error());
      return ConversationWorkspace{"unlinked:" + meta->source_project->id, id->str(), std::move(folder),
                                   meta->source_project->name, now};
    }
  }
  if (auto made = create_folder(default_folder); !made) return tl::unexpected(made.error());
  return ConversationWorkspace{"default", id->str(), default_folder, kDefaultFolderDisplayName, now};
}

}  // namespace tarvo::web_api
