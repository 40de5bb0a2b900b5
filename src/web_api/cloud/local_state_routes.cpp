/*
 * Reports this computer's sync record as JSON and ties a parked cloud memory folder to a local
 * folder. Both routes capture the signed-in account first, then do the file work in a run_blocking
 * job that takes the storage read guard and checks that the account is still current. The two meet
 * in project_memories/.cloud-unlinked: the report lists parked ids without a binding, and a bind
 * saves the binding that takes an id off that list. The bind also holds the cloud sync lock from
 * before it reads the account until it ends.
 */
#include "web_api/cloud/local_state_routes.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "runtime/memory/project_memory.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/memory_project_link.h"
#include "server/projects/project_bindings.h"
#include "storage/current_user_storage.h"
#include "web_api/cloud/cloud_storage_ops.h"
#include "web_api/files/workspace_binding_route.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
namespace projects = server::projects;
using nlohmann::json;

namespace {

// symlink_status does not follow links, so a link to a folder gives false, as do a missing path
// and one whose status cannot be read.
bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(status);
}

// A non-folder, non-link ".md" entry that reads as a project memory entry.
bool holds_memory_entry(const fs::path& entries) {
  std::error_code ec;
  fs::directory_iterator it(entries, ec);
  if (ec) return false;
  // A failed increment turns the iterator into the end iterator, so a listing that breaks off ends
  // the loop and counts as holding nothing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto status = it->symlink_status(ec);
    // The match is on the exact extension: "a.MD" is passed over, and so is a file named just
    // ".md", whose extension is empty.
    if (ec || fs::is_directory(status) || fs::is_symlink(status) || it->path().extension() != ".md") continue;
    // Two layers are tested: the read may fail, or succeed without a header. Either way the next
    // file is tried, so one bad entry does not hide a good one.
    auto header = projects::read_project_memory_header(it->path());
    if (header && *header) return true;
  }
  return false;
}

// Counts what is neither a folder nor a link, whatever its extension, so the number can exceed the
// entries holds_memory_entry would accept. A folder that cannot be opened counts 0, and a listing
// that breaks off keeps the count so far.
std::size_t count_entries(const fs::path& entries) {
  std::size_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(entries, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (!ec && !fs::is_directory(status) && !fs::is_symlink(status)) ++count;
  }
  return count;
}

// "default" is refused by name, before the general id check is asked.
bool valid_bind_id(std::string_view id) { return id != "default" && runtime::memory::is_valid_memory_id(id); }

// Folds two layers of failure into one: the outer result says whether the blocking job ran to its
// end, the inner one is the job's own answer.
template <class T>
ApiResult<T> joined(Result<ApiResult<T>> ran) {
  return ran ? std::move(*ran) : tl::unexpected(api_error_from_join(ran.error()));
}

}  // namespace

std::vector<std::string> unlinked_memory_project_ids(const fs::path& user_root) {
  // If the bindings cannot be loaded the set stays empty, and then no parked id is held back as
  // bound.
  std::set<std::string> bound;
  if (auto bindings = projects::load_project_bindings(user_root))
    for (const auto& [id, binding] : bindings->projects) bound.insert(id);
  std::vector<std::string> out;
  const fs::path parked = user_root / "project_memories" / ".cloud-unlinked";
  std::error_code ec;
  fs::directory_iterator it(parked, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!runtime::memory::is_valid_memory_id(name) || bound.contains(name)) continue;
    // The project folder and its "entries" are both tested, so a link at either level keeps the id
    // off the list.
    if (!is_plain_folder(it->path()) || !is_plain_folder(it->path() / "entries")) continue;
    if (holds_memory_entry(it->path() / "entries")) out.push_back(name);
  }
  // Directory order is unspecified; without the sort the same folders could be listed differently
  // from call to call.
  std::sort(out.begin(), out.end());
  return out;
}

json local_sync_state_value(const fs::path& user_root) {
  const auto state = server::cloud_sync::read_sync_state(server::cloud_sync::sync_state_file(user_root));
  // Started as empty objects, so a state without items is sent as {} and not as null.
  json revisions = json::object(), signatures = json::object(), categories = json::object();
  for (const auto& [key, item] : state.items) {
    revisions[item.item_id] = item.revision;
    // The key is split at its first line feed: "a\nb" gives category "a" and rest "b". A key
    // without one still reports its revision but gets no signature and no category.
    const std::size_t lf = key.find('\n');
    if (lf == std::string::npos) continue;
    const std::string category = key.substr(0, lf);
    json signature =
        json::array({item.revision, item.has_conflict, item.copy_kind, category, key.substr(lf + 1),
                     item.relationship_fingerprint ? json(*item.relationship_fingerprint) : json(nullptr)});
    // The array is sent as its JSON text, so two signatures can be compared as plain strings. A
    // change in the order or number of its elements changes every signature.
    signatures[item.item_id] = signature.dump();
    categories[item.item_id] = category;
  }
  json applied = json::array();
  for (const auto& id : state.applied_deleted_item_ids) applied.push_back(id);
  return json{{"appliedDeletedItemIds", std::move(applied)},
              {"changeCursor", state.change_cursor ? json(*state.change_cursor) : json(nullptr)},
              {"ignoredRevision", state.ignored_revision ? json(*state.ignored_revision) : json(nullptr)},
              {"itemKinds", server::cloud_sync::sync_item_kind_list()},
              {"syncedItemCategories", std::move(categories)},
              {"syncedItemRevisions", std::move(revisions)},
              {"syncedItemSignatures", std::move(signatures)},
              {"unlinkedMemoryProjectIds", unlinked_memory_project_ids(user_root)}};
}

async::Task<net::ServerResponse> get_cloud_storage_local_state(std::shared_ptr<WebServerState> state,
                                                               net::ServerRequest request) {
  auto user = require_current_user_key(state->api);
  if (!user)
    co_return api_json_response(*state, request.headers, ApiResult<json>(tl::unexpected(user.error())));
  auto read = [captured = *user]() -> ApiResult<json> {
    auto guard = captured.storage->read_guard();
    const storage::UserScope* scope = guard.scope();
    if (scope == nullptr || !guard.is_current(captured.key, captured.generation))
      return tl::unexpected(unprocessable_error(kCloudCommitAccountText));
    return local_sync_state_value(scope->user_root);
  };
  auto ran = co_await async::run_blocking(std::move(read));
  co_return api_json_response(*state, request.headers, joined(std::move(ran)));
}

async::Task<net::ServerResponse> post_cloud_storage_memory_projects_bind(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<BodyOf<BindCloudMemoryProjectRequest>, 1> in) {
  // The references hold across each co_await because state and request are coroutine parameters,
  // kept in its frame.
  auto answer = [&](ApiResult<json> result) { return api_json_response(*state, request.headers, result); };
  // The path is checked before the lock, so a bad path never waits for a running cycle.
  auto check_path = [path = in.input.path] { return workspace_folder_from(path); };
  auto folder = joined(co_await async::run_blocking(std::move(check_path)));
  if (!folder) co_return answer(tl::unexpected(folder.error()));
  auto sync_lock = co_await server::cloud_sync::cloud_sync_lock().lock();
  // Read after the wait for the lock, so an account switched during the wait is the one used; the
  // job checks it once more under the guard.
  auto user = require_current_user_key(state->api);
  if (!user) co_return answer(tl::unexpected(user.error()));
  auto bind = [captured = *user, raw_id = in.params[0], root = folder->root_path]() -> ApiResult<json> {
    auto guard = captured.storage->read_guard();
    const storage::UserScope* scope = guard.scope();
    if (scope == nullptr || !guard.is_current(captured.key, captured.generation))
      return tl::unexpected(unprocessable_error(kCloudCommitAccountText));
    const std::string id(unicode::trim(raw_id));
    if (!valid_bind_id(id)) return tl::unexpected(unprocessable_error("云端记忆项目标识无效"));
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return tl::unexpected(unprocessable_error("关联目标不是目录"));
    const fs::path& user_root = scope->user_root;
    const fs::path parked = user_root / "project_memories" / ".cloud-unlinked" / id;
    if (!fs::is_directory(parked, ec))
      return tl::unexpected(unprocessable_error("未找到待关联的云端记忆项目"));
    // Counted before the link and the cleanup below, so the answer tells what the parked folder
    // held when the bind began.
    const std::size_t merged = count_entries(parked / "entries");
    // A root such as "/" has no last component, so its name comes out empty and the fixed display
    // name is used. Bytes that are not valid UTF-8 are replaced first, as the name goes into JSON.
    std::string display = unicode::to_valid_utf8_lossy(root.filename().string());
    if (display.empty()) display = "项目";
    if (auto linked = projects::link_memory_project(user_root, id, root); !linked)
      return tl::unexpected(unprocessable_error(linked.error().message()));
    auto bindings = projects::load_project_bindings(user_root);
    if (!bindings) return tl::unexpected(unprocessable_error(bindings.error().message()));
    // Binding an id again replaces its earlier folder, name and time.
    bindings->projects.insert_or_assign(
        id, projects::CloudProjectBinding{display, root, format_rfc3339(std::chrono::system_clock::now())});
    if (auto saved = projects::save_project_bindings(user_root, *bindings); !saved)
      return tl::unexpected(unprocessable_error(saved.error().message()));
    // Reached only once the bindings are saved: a failed save returns above, before the cleanup.
    projects::persist_compat_memory_mapping(user_root, root, id);
    projects::cleanup_migrated_memory_dir(user_root, id);
    return json{{"displayName", display}, {"mergedMemoryCount", merged}, {"projectId", id}};
  };
  co_return answer(joined(co_await async::run_blocking(std::move(bind))));
}

}  // namespace tarvo::web_api
