// The skill share routes: the share history, sharing a skill through the cloud, revoking a share and
// installing a skill someone shared. The cloud calls are awaited; file work runs on blocking workers.
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/program_version.h"
#include "common/time_text.h"
#include "common/uuid.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/identity.h"
#include "server/skills/share_link.h"
#include "storage/current_user_storage.h"
#include "storage/fs_atomic.h"
#include "storage/skill_archive.h"
#include "web_api/api_core.h"
#include "web_api/http/extractors.h"
#include "web_api/skills/skill_export.h"
#include "web_api/skills/skill_import.h"
#include "web_api/skills/skill_route_support.h"
#include "web_api/skills/skill_routes.h"
#include "web_api/skills/skill_share_history.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;
using Answer = ApiResult<nlohmann::json>;
using json = nlohmann::json;

// Limits the two small JSON calls, revoking a share and asking for a download link. The calls that
// move the package itself use kPackageTimeout instead.
constexpr auto kCloudCallTimeout = 15s;
constexpr auto kPackageTimeout = 120s;

// Worked out anew on every call from the build's beta flag. Callers append a path that begins with
// a slash.
std::string tenant_base() { return auth::resolve_cloud_base_urls(is_beta_version()).tenant; }

// The history lies under the signed-in user's root, so each account reads and writes a history of
// its own.
fs::path history_path(const storage::UserPaths& paths) { return paths.user_root / kSkillShareHistoryFile; }

// Takes `api` by value so that the coroutine's frame holds its own reference while the key is
// awaited. Without an auth manager the answer is the not-signed-in error; a failed fetch passes
// its message on as an unprocessable error.
async::Task<ApiResult<std::string>> session_key(std::shared_ptr<WebApiState> api) {
  if (!api || !core(*api).boot.auth) co_return tl::unexpected(not_signed_in_error());
  auto key = co_await core(*api).boot.auth->get_session_key();
  if (!key) co_return tl::unexpected(unprocessable_error(key.error().message()));
  co_return std::move(*key);
}

// A text member under the answer's "data": the camel-case key, else the snake-case one.
std::optional<std::string> data_text(const json& data, const char* camel, const char* snake) {
  // A value that is not text does not end the search: {"shareUrl": null, "share_url": "x"} gives
  // "x". An empty string counts as found.
  for (const char* key : {camel, snake})
    if (auto it = data.find(key); it != data.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}
// The size is optional, unlike the text members: a missing key, a text such as "10" or a fraction
// such as 10.5 gives 0 and the share still goes through.
std::int64_t data_size(const json& data) {
  for (const char* key : {"packageSize", "package_size"})
    if (auto it = data.find(key); it != data.end() && it->is_number_integer()) {
      // The parser stores non-negative integers as unsigned, so ordinary sizes pass this test too.
      // Beyond INT64_MAX the conversion would wrap: 9223372036854775808 would come out negative,
      // so it is reported as 0.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
      return it->get<std::int64_t>();
    }
  return 0;
}

// What the upload and the history entry need from disk, gathered in one blocking step so that the
// route does not touch the skill's folder again.
struct SharePackage {
  std::string bytes;
  std::string skill_name;
  std::string skill_version;
};

// Packs the skill in a work folder of its own, reads the package and removes the folder again.
ApiResult<SharePackage> prepare_share(std::shared_ptr<WebApiState> api, std::string skill_id) {
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  const fs::path data_home = skill_data_home(*api);
  // The id is looked up in the account's skills folder and in the data home's. A failed lookup
  // ends here, before any work folder is made.
  auto folder = resolve_installed_skill_dir(paths->user_root / "skills", data_home / "skills", skill_id);
  if (!folder) return tl::unexpected(folder.error());
  SharePackage out;
  out.skill_name = skill_id;
  // The shown name is the metadata label, else the frontmatter's name, else the skill id set
  // above. A SKILL.md that cannot be read or parsed is no error here; it just leaves the id in
  // place.
  if (auto text = plugin::skill::read_utf8_file(*folder / "SKILL.md"))
    if (auto doc = plugin::skill::parse_skill_frontmatter(*text))
      out.skill_name = doc->frontmatter.metadata.label.value_or(doc->frontmatter.name);
  out.skill_version = read_skill_version(*folder).value_or("");
  // The fresh UUID keeps two shares of the same skill out of each other's folder.
  // clean_staging_folders recognises leftovers in the tmp folder by the "web-skill-share-" prefix,
  // so the two texts must change together.
  const fs::path work = data_home / "tmp" / ("web-skill-share-" + new_uuid_v4_text());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return tl::unexpected(unprocessable_error(ec.message()));
  const fs::path package = work / (skill_id + ".zip");
  auto packed = storage::pack_skill_archive(*folder, package, skill_id);
  // From here until the folder is removed there is no early return: a failed pack, a failed read
  // and a success all end up in `result` and pass through the same cleanup. `out` has been moved
  // from and must not be used below.
  ApiResult<SharePackage> result = std::move(out);
  if (!packed) {
    result = tl::unexpected(unprocessable_error("打包失败：" + packed.error().message()));
  } else if (auto bytes = plugin::skill::read_file_bytes(package)) {
    result->bytes = std::move(*bytes);
  } else {
    result = tl::unexpected(api_error_from_io(bytes.error()));
  }
  // The error code is not looked at: a folder that cannot be removed does not turn a finished
  // package into a failure.
  fs::remove_all(work, ec);
  return result;
}

// Loads the whole history, changes it in memory and writes it back. It runs after the upload has
// succeeded, so its answer is also the route's answer to the browser.
Answer record_share(std::shared_ptr<WebApiState> api, SkillShareHistoryItem item) {
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  const auto* key = core(*api).boot.master_key.get();
  auto history = load_skill_share_history(history_path(*paths), key);
  if (!history) return tl::unexpected(history.error());
  // Dropping an entry with the same id first keeps one entry per storage id, and inserting at the
  // front keeps the newest first: recording `a` into [b, a] gives [a, b].
  remove_shares_by_storage_id(*history, item.storage_id);
  history->insert(history->begin(), item);
  if (auto saved = save_skill_share_history(history_path(*paths), *history, key); !saved)
    return tl::unexpected(saved.error());
  // The revoke credential stays in the history file; the browser never needs it.
  return json{{"deleteToken", ""},
              {"packageSize", item.package_size},
              {"shareUrl", item.share_url},
              {"storageId", item.storage_id}};
}

// Gives the route the stored entry with its delete token, which the cloud wants back when a share
// is revoked.
ApiResult<SkillShareHistoryItem> find_local_share(std::shared_ptr<WebApiState> api, std::string storage_id) {
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  auto history = load_skill_share_history(history_path(*paths), core(*api).boot.master_key.get());
  if (!history) return tl::unexpected(history.error());
  // `found` points into the history loaded here, which ends with this function, so the entry is
  // copied out on return.
  const auto* found = find_share_by_storage_id(*history, storage_id);
  if (!found) return tl::unexpected(unprocessable_error("本地分享记录不存在"));
  return *found;
}

// An id that is not in the history is no error: the list is saved again as it was and the answer
// is JSON null.
Answer forget_share(std::shared_ptr<WebApiState> api, std::string storage_id) {
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  const auto* key = core(*api).boot.master_key.get();
  auto history = load_skill_share_history(history_path(*paths), key);
  if (!history) return tl::unexpected(history.error());
  remove_shares_by_storage_id(*history, storage_id);
  if (auto saved = save_skill_share_history(history_path(*paths), *history, key); !saved)
    return tl::unexpected(saved.error());
  return json(nullptr);
}

// On success the answer is a JSON string that itself holds the finished JSON text, which
// get_skills_shares unwraps. The `replace` handler swaps invalid UTF-8 for the replacement
// character, where the default one would throw.
Answer list_shares(std::shared_ptr<WebApiState> api) {
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  auto history = load_skill_share_history(history_path(*paths), core(*api).boot.master_key.get());
  if (!history) return tl::unexpected(history.error());
  // Kept in the declared key order: the view goes out as ordered JSON text.
  return json(share_history_view(*history).dump(-1, ' ', false, json::error_handler_t::replace));
}

// Runs on a blocking worker from start to end: it writes the package to a work folder, imports it
// into the account's skills folder, then refreshes the skill's enablement and announces the
// change.
Answer install_shared(std::shared_ptr<WebServerState> state, std::string package, bool force) {
  auto api = state->api;
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  const fs::path skills = paths->user_root / "skills";
  std::error_code ec;
  // An account without any skill of its own may not have this folder yet; one that exists already
  // is no error.
  fs::create_directories(skills, ec);
  if (ec) return skill_refusal(ec.message());
  // This longer prefix still begins with "web-skill-share-", so the cleanup at start finds these
  // folders as well.
  const fs::path work = skill_data_home(*api) / "tmp" / ("web-skill-share-import-" + new_uuid_v4_text());
  fs::create_directories(work, ec);
  if (ec) return skill_refusal(ec.message());
  const fs::path archive = work / "shared-skill.zip";
  // A failed write is put in the same form as a failed import, so that both reach the cleanup
  // below and are turned into an answer by one call.
  SkillImportOutcome outcome;
  if (auto written = storage::write_atomic(archive, package); !written)
    outcome =
        tl::unexpected(SkillImportFailure{SkillImportFailure::Kind::Io, written.error().full_text(), {}, {}});
  else
    outcome = import_skill_archive(archive, work / "unpacked", skills, force, storage::kSkillArchiveLimits);
  // The folder goes before the outcome is examined; an early return above this line would leave
  // the archive and the unpacked files behind.
  fs::remove_all(work, ec);
  auto installed = import_result_to_api(outcome);
  if (!installed) return tl::unexpected(installed.error());
  auto id = plugin::skill::canonicalize_skill_dir(*installed);
  if (!id) return skill_refusal(id.error().message());
  // The skill is already in its folder at this point. An error from this step or from the
  // announcement changes the answer but does not undo the import.
  if (auto refreshed = refresh_skill_enablement(*api, *id, fs::path(*installed).filename().string());
      !refreshed)
    return tl::unexpected(refreshed.error());
  if (auto announced = announce_skill_registry_refresh(*state); !announced)
    return tl::unexpected(announced.error());
  return json(*installed);
}

}  // namespace

async::Task<ServerResponse> get_skills_shares(StatePtr state, ServerRequest request) {
  auto work = [api = state->api] { return list_shares(api); };
  auto listed = joined_answer(co_await async::run_blocking(std::move(work)));
  // list_shares answers with a string whenever it succeeds, so get<std::string>() below meets the
  // type it expects. That text is the response body as it stands, which is why the content type is
  // set by hand.
  if (!listed) co_return skill_answer(*state, request, listed);
  auto response = cors_status_response(200, *state, request.headers, listed->get<std::string>());
  response.headers.set("content-type", "application/json");
  co_return with_request_id(std::move(response), request_id_from_headers(request.headers));
}

// Packs first and asks for the session key second, so a skill that cannot be packed fails without
// any cloud call. The share is recorded locally only after the upload's answer has given all three
// text members.
async::Task<ServerResponse> post_skills_shares(StatePtr state, ServerRequest request,
                                               RouteInputs<NoInput, 1> in) {
  auto api = state->api;
  const std::string skill_id = std::move(in.params[0]);
  // The work runs on another thread, so it captures its own copies and no references into this
  // coroutine.
  auto prepare = [api, skill_id] { return prepare_share(api, skill_id); };
  auto package = joined_answer(co_await async::run_blocking(std::move(prepare)));
  if (!package) co_return skill_answer(*state, request, tl::unexpected(package.error()));
  auto key = co_await session_key(api);
  if (!key) co_return skill_answer(*state, request, tl::unexpected(key.error()));

  net::MultipartBody parts;
  // Only the bytes are moved out of `package`; its skill name and version stay usable for the
  // history entry below.
  parts.file("package", skill_id + ".zip", "application/zip", std::move(package->bytes));
  auto upload = net::HttpRequest::post(tenant_base() + "/v1/skill-share-packages");
  upload.bearer(*key);
  upload.multipart(std::move(parts));
  upload.with_timeout(kPackageTimeout);
  net::HttpClient client;
  auto sent = co_await net::async_send(client, std::move(upload));
  if (!sent)
    co_return skill_answer(*state, request, skill_refusal("Network error: " + sent.error().full_text()));
  if (!sent->is_success())
    co_return skill_answer(*state, request, skill_refusal("Upload API error: " + sent->text()));
  auto body = parse_json(sent->body);
  if (!body) co_return skill_answer(*state, request, skill_refusal(body.error().message()));
  // A missing or non-object "data" becomes an empty object, so the lookups below end in the
  // ordinary "No storageId in response" refusal and need no check of their own.
  const json data = body->is_object() && body->contains("data") && (*body)["data"].is_object()
                        ? (*body)["data"]
                        : json::object();
  SkillShareHistoryItem item;
  auto storage_id = data_text(data, "storageId", "storage_id");
  if (!storage_id) co_return skill_answer(*state, request, skill_refusal("No storageId in response"));
  auto share_url = data_text(data, "shareUrl", "share_url");
  if (!share_url) co_return skill_answer(*state, request, skill_refusal("No shareUrl in response"));
  // Required like the other two: delete_skills_shares_by_storage_id sends this token back, and the
  // history is where it finds it.
  auto delete_token = data_text(data, "deleteToken", "delete_token");
  if (!delete_token) co_return skill_answer(*state, request, skill_refusal("No deleteToken in response"));
  item.storage_id = std::move(*storage_id);
  item.share_url = std::move(*share_url);
  item.delete_token = std::move(*delete_token);
  item.skill_id = skill_id;
  item.skill_name = std::move(package->skill_name);
  item.skill_version = std::move(package->skill_version);
  item.package_size = data_size(data);
  // The time comes from this machine's clock after the upload, not from the cloud's answer.
  item.created_at = format_rfc3339(std::chrono::system_clock::now());
  auto record = [api, item = std::move(item)] { return record_share(api, item); };
  auto recorded = joined_answer(co_await async::run_blocking(std::move(record)));
  co_return skill_answer(*state, request, recorded);
}

// Revokes in the cloud first and forgets locally second. If the cloud call fails, the entry and
// its delete token stay in the history, so the revocation can be tried again.
async::Task<ServerResponse> delete_skills_shares_by_storage_id(StatePtr state, ServerRequest request,
                                                               RouteInputs<NoInput, 1> in) {
  auto extracted = server::skills::extract_skill_share_id(in.params[0]);
  if (!extracted) co_return skill_answer(*state, request, skill_refusal("无效的分享 ID"));
  auto api = state->api;
  const std::string storage_id = std::move(*extracted);
  // The history is read before any cloud call because the delete token comes from there. A share
  // this account has no entry for ends here.
  auto find = [api, storage_id] { return find_local_share(api, storage_id); };
  auto share = joined_answer(co_await async::run_blocking(std::move(find)));
  if (!share) co_return skill_answer(*state, request, tl::unexpected(share.error()));
  auto key = co_await session_key(api);
  if (!key) co_return skill_answer(*state, request, tl::unexpected(key.error()));

  auto revoke = net::HttpRequest::del(tenant_base() + "/v1/skill-share-packages/" + storage_id);
  revoke.bearer(*key);
  revoke.json(json{{"deleteToken", share->delete_token}}.dump());
  revoke.with_timeout(kCloudCallTimeout);
  net::HttpClient client;
  auto sent = co_await net::async_send(client, std::move(revoke));
  if (!sent) co_return skill_answer(*state, request, skill_refusal(sent.error().full_text()));
  // A 404 means the cloud no longer has the package, which is the state being asked for, so the
  // local entry is dropped as after a success.
  if (!sent->is_success() && sent->status() != 404)
    co_return skill_answer(*state, request, skill_refusal("Delete API error: " + sent->text()));
  auto forget = [api, storage_id] { return forget_share(api, storage_id); };
  auto forgotten = joined_answer(co_await async::run_blocking(std::move(forget)));
  co_return skill_answer(*state, request, forgotten);
}

// Takes two requests: the first asks the tenant for a download link, the second fetches the
// package from it. Nothing is written to disk until the whole package has arrived with a success
// status.
async::Task<ServerResponse> post_skills_shares_install(StatePtr state, ServerRequest request,
                                                       RouteInputs<BodyOf<SharedSkillInstallRequest>, 0> in) {
  auto share_id = server::skills::extract_skill_share_id(in.input.link_or_storage_id);
  if (!share_id) co_return skill_answer(*state, request, skill_refusal("无效的分享链接"));
  auto key = co_await session_key(state->api);
  if (!key) co_return skill_answer(*state, request, tl::unexpected(key.error()));

  net::HttpClient client;
  auto link_request =
      net::HttpRequest::post(tenant_base() + "/v1/skill-share-packages/" + *share_id + "/download");
  link_request.bearer(*key);
  link_request.with_timeout(kCloudCallTimeout);
  auto link = co_await net::async_send(client, std::move(link_request));
  if (!link) co_return skill_answer(*state, request, skill_refusal(link.error().full_text()));
  if (link->status() == 404) co_return skill_answer(*state, request, skill_refusal("技能不存在"));
  if (!link->is_success())
    co_return skill_answer(*state, request, skill_refusal("Download API error: " + link->text()));
  auto link_body = parse_json(link->body);
  if (!link_body) co_return skill_answer(*state, request, skill_refusal(link_body.error().message()));
  std::optional<std::string> url;
  if (link_body->is_object())
    if (auto data = link_body->find("data"); data != link_body->end() && data->is_object()) {
      // "downloadUrl" wins over "url", and a value that is not text is passed over:
      // {"downloadUrl": null, "url": "u"} gives "u". Any other shape of answer leaves `url` empty
      // and is refused below.
      if (auto d = data->find("downloadUrl"); d != data->end() && d->is_string())
        url = d->get<std::string>();
      else if (auto u = data->find("url"); u != data->end() && u->is_string())
        url = u->get<std::string>();
    }
  if (!url) co_return skill_answer(*state, request, skill_refusal("No downloadUrl in response"));
  // This request carries no bearer key, unlike the one to the tenant: its address comes out of the
  // answer's body. It moves the package, hence the longer timeout.
  auto get = net::HttpRequest::get(*url);
  get.with_timeout(kPackageTimeout);
  auto package = co_await net::async_send(client, std::move(get));
  if (!package) co_return skill_answer(*state, request, skill_refusal(package.error().full_text()));
  if (!package->is_success())
    co_return skill_answer(*state, request,
                           skill_refusal("Failed to download package: HTTP " + package->status_text()));

  // The body is moved into the closure, so the worker owns the bytes it writes. Holding `state`
  // keeps the server state alive until the install is done.
  auto install = [state, bytes = std::move(package->body), force = in.input.force] {
    return install_shared(state, bytes, force);
  };
  auto installed = joined_answer(co_await async::run_blocking(std::move(install)));
  co_return skill_answer(*state, request, installed);
}

}  // namespace tarvo::web_api
