/*
 * Turns web requests on cloud items, conflicts, devices and leases into cloud operations, and
 * their results into JSON or streamed answers. The JSON handlers check the id, build a cloud path,
 * await one guarded operation and wrap its result. Item content takes a longer way: the handler
 * returns a response that holds only an executor and a callback, and the callback later makes the
 * real head and body on that executor. Saving to a file instead takes a one-time authorization and
 * commits under the account's lock. The downloads carry the storage, key and generation captured
 * with the session, so that an account switch midway is noticed.
 */
#include "web_api/cloud/cloud_storage_routes.h"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "net/download/connection_ahead.h"
#include "server/cloud_storage/cloud_download.h"
#include "server/cloud_storage/save_authorization.h"
#include "web_api/cloud/cloud_query.h"
#include "web_api/cloud/cloud_storage_ops.h"
#include "web_api/host_services.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_router.h"

namespace tarvo::web_api {

namespace cs = server::cloud_storage;
using net::ServerRequest;
using net::ServerResponse;
using nlohmann::json;
using StatePtr = std::shared_ptr<WebServerState>;

namespace {

// Value and error both leave through here, so a handler passes its ApiResult on without looking
// inside.
ServerResponse answer(const WebServerState& state, const ServerRequest& request,
                      const ApiResult<json>& result) {
  return api_json_response(state, request.headers, result);
}

// Shared by the save and its cancel, so the page sees the same code and 501 status for both when
// there is no registry.
ApiError native_save_unsupported() {
  return ApiError::with_status("当前环境不支持原生另存为", std::string("native_save_unsupported"), 501);
}

// Null in two cases: the server state has no API state, or the host offers no save grants. Callers
// must test the pointer before use.
std::shared_ptr<cs::SaveAuthorizationRegistry> save_registry(const StatePtr& state) {
  if (!state->api) return nullptr;
  return host_services(*state->api).save_path_grants;
}

// A POST whose body is any JSON value, sent to `cloud_path(request)` through the post-and-commit operation.
async::Task<ServerResponse> post_value(StatePtr state, ServerRequest request, std::string path, json body) {
  auto result = co_await cloud_storage_post_and_commit(state->api, std::move(path), std::move(body));
  co_return answer(*state, request, result);
}

// The save-as download once the authorization is taken: streamed beside the destination, verified, renamed
// there under the registry and account locks.
async::Task<ApiResult<json>> save_as(StatePtr state, std::string item_id, std::string authorization) {
  // The order matters: the id, the registry and the session are tested before the authorization is
  // taken. A malformed id or a signed-out user therefore ends the call with the authorization
  // still unused.
  auto id = cloud_path_id(item_id);
  if (!id) co_return tl::unexpected(id.error());
  auto registry = save_registry(state);
  if (!registry) co_return tl::unexpected(native_save_unsupported());
  auto scoped = co_await require_scoped_cloud_session(state->api);
  if (!scoped) co_return tl::unexpected(scoped.error());
  // Released (the entry removed) however this ends, a dropped request included.
  std::shared_ptr<cs::TakenSaveAuthorization> taken =
      cs::take_save_authorization(registry, item_id, authorization);
  if (!taken) co_return tl::unexpected(unprocessable_error("保存位置授权无效或已过期"));
  // The same cancel handle goes to this request and to the file download below, so a cancel can
  // reach the save in either phase.
  auto response = co_await cs::cloud_storage_download_request(scoped->session, cs::item_content_path(*id),
                                                              taken->cancel());
  // A service error keeps its status here, while other failures become 422; the streamed content
  // route uses the mapping that gives 502 instead.
  if (!response) co_return tl::unexpected(api_error_from_cloud_error(response.error()));
  auto storage = scoped->storage;
  const storage::UserKey key = scoped->key;
  const std::uint64_t generation = scoped->generation;
  // The closure holds its own storage pointer, key and generation, so it does not depend on
  // `scoped`. Comparing the generation as well as the key tells two sign-ins of one account apart.
  cs::AccountCheck account_check = [storage, key, generation] {
    return storage->is_current(key, generation);
  };
  cs::SaveFinishContext context{
      taken->registry(), taken->authorization(), storage, key.tenant_id, key.user_id, generation};
  // Passed in as a callback so that the download code decides when the temporary file is complete,
  // while the account rule for moving it into place stays with the context.
  cs::DownloadCommit commit = [context](const std::filesystem::path& temporary,
                                        const std::filesystem::path& destination) {
    return cs::finish_cloud_download_if_account_current(temporary, destination, context);
  };
  auto saved = co_await cs::download_response_to_file(std::move(*response), taken->destination(),
                                                      taken->cancel(), account_check, commit);
  if (!saved) co_return tl::unexpected(api_error_from_cloud_error(saved.error()));
  // Asks once more after the file is saved: a switch since the commit gives the page the account
  // error instead of a success for the former account.
  if (auto current = ensure_cloud_account_current(*storage, key, generation); !current)
    co_return tl::unexpected(current.error());
  co_return json(nullptr);
}

}  // namespace

namespace {

// Expects a path that already carries its query. Unlike get_cloud_path it adds nothing from the
// request, so front-end parameters that the path builder leaves out do not reach the cloud.
async::Task<ServerResponse> get_built_path(StatePtr state, ServerRequest request, std::string path) {
  auto result = co_await cloud_storage_get(state->api, std::move(path));
  co_return answer(*state, request, result);
}

// Rejects control characters except tab, and DEL. The loop variable must be unsigned: the UTF-8
// byte 0xE4 is 228 here, but as a signed char it would be -28, count as below 0x20 and make names
// outside ASCII fail.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The stream's next piece for the server: each chunk, the end, or the failure that breaks the answer off.
template <typename Body>
async::Task<Result<std::optional<std::string>>> next_download_piece(std::shared_ptr<Body> body) {
  cs::BodyItem item = co_await body->next();
  if (auto* chunk = std::get_if<std::string>(&item)) co_return std::optional<std::string>(std::move(*chunk));
  if (auto* error = std::get_if<Error>(&item)) {
    TLOG_WARN("web_api", "[cloud-storage] item download broken off: {}", error->message());
    co_return tl::unexpected(std::move(*error));
  }
  // An empty optional means the end of the body. That differs from an optional holding an empty
  // string, which would be a chunk of no bytes.
  co_return std::optional<std::string>();
}

async::Task<ServerResponse> get_cloud_path(StatePtr state, ServerRequest request, std::string path) {
  // With the path "devices" and the query "a=1" the cloud is asked for "devices?a=1"; a missing or
  // empty query adds no question mark.
  if (request.query && !request.query->empty()) path += "?" + *request.query;
  auto result = co_await cloud_storage_get(state->api, std::move(path));
  co_return answer(*state, request, result);
}

}  // namespace

CloudRouteHandler cloud_storage_get_route(std::string cloud_path) {
  // The lambda is not a coroutine itself. It hands a copy of the path to get_cloud_path, whose
  // parameters live in the coroutine's own frame, so the running task does not refer back to the
  // handler object.
  return [cloud_path](StatePtr state, ServerRequest request) {
    return get_cloud_path(std::move(state), std::move(request), cloud_path);
  };
}

async::Task<ServerResponse> get_cloud_storage_items(StatePtr state, ServerRequest request,
                                                    ItemsQueryInput in) {
  co_return co_await get_built_path(std::move(state), std::move(request), cloud_items_list_path(in.input));
}

async::Task<ServerResponse> get_cloud_storage_items_page(StatePtr state, ServerRequest request,
                                                         ItemsQueryInput in) {
  co_return co_await get_built_path(std::move(state), std::move(request), cloud_items_page_path(in.input));
}

async::Task<ServerResponse> get_cloud_storage_conflicts(StatePtr state, ServerRequest request,
                                                        ItemsQueryInput in) {
  co_return co_await get_built_path(std::move(state), std::move(request), cloud_conflicts_path(in.input));
}

async::Task<ServerResponse> get_cloud_storage_changes(StatePtr state, ServerRequest request,
                                                      RouteInputs<QueryValue, 0> in) {
  const json& query = in.input;
  // Stays empty when the key is absent, which lets the path builder tell "no starting revision"
  // from a given one.
  std::optional<std::string> after;
  if (auto it = query.find("afterRevision"); it != query.end()) after = it->get<std::string>();
  co_return co_await get_built_path(std::move(state), std::move(request), cloud_changes_path(after));
}

// Quotes and backslashes are replaced because they would end or escape the quoted string:
// a"b\c.txt becomes a_b_c.txt. A name with a line break is not repaired but gives no value, and
// the answer then goes out without this header.
std::optional<std::string> cloud_content_disposition(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name)
    if (c == '\\' || c == '"') c = '_';
  std::string value = "attachment; filename=\"" + name + "\"";
  if (!is_valid_header_value(value)) return std::nullopt;
  return value;
}

namespace {

// Takes the headers rather than the request because the content coroutines run after the handler
// has returned and keep just a copy of the headers.
ServerResponse failed_answer(const WebServerState& state, const net::HttpHeaders& request_headers,
                             const ApiError& error) {
  return api_json_response(state, request_headers, tl::unexpected(error));
}

// The item's content answer's head: `length` bytes of `name`.
ServerResponse item_content_head(const WebServerState& state, const net::HttpHeaders& request_headers,
                                 std::optional<std::uint64_t> length, const std::string& name) {
  // Starts with an empty body string; the callers attach the source that supplies the bytes. The
  // length therefore has to be given separately in body_length, and an unknown length leaves both
  // it and Content-Length unset.
  ServerResponse out = cors_status_response(200, state, request_headers, std::string());
  out.headers.set("Content-Type", "application/octet-stream");
  if (length) out.headers.set("Content-Length", std::to_string(*length));
  if (auto disposition = cloud_content_disposition(name)) out.headers.set("Content-Disposition", *disposition);
  out = with_request_id(std::move(out), request_id_from_headers(request_headers));
  out.body_length = length;
  return out;
}

// Captures copies, so the check stays valid after `scoped` is gone. The download body keeps it for
// as long as it is streaming.
cs::AccountCheck account_still_current(const ScopedCloudSession& scoped) {
  return [storage = scoped.storage, key = scoped.key, generation = scoped.generation] {
    return storage->is_current(key, generation);
  };
}

// The item's content answer, made on the thread that writes it: the download's head comes to the same
// thread that then takes its every buffer and writes it to the page.
async::Task<ServerResponse> item_content_answer(StatePtr state, net::HttpHeaders request_headers,
                                                ScopedCloudSession scoped,
                                                std::shared_ptr<cs::CloudDownloadOpening> opening,
                                                std::string name) {
  // Completes a download that was started earlier. An error at this point can still become a
  // proper JSON answer, since no head has been sent to the page yet.
  auto opened = co_await cs::finish_cloud_storage_download(std::move(opening));
  if (!opened) co_return failed_answer(*state, request_headers, api_error_from_cloud_http(opened.error()));
  // The last account test before a head exists. A switch found later, while chunks are flowing,
  // can only break the body off.
  if (auto current = ensure_cloud_account_current(*scoped.storage, scoped.key, scoped.generation); !current)
    co_return failed_answer(*state, request_headers, current.error());

  // A reference into `opened`, which is moved from a few lines down, so the length must be worked
  // out before the body is made.
  const net::HttpResponseHead& head = opened->stream.head();
  std::optional<std::uint64_t> length;
  // With a Transfer-Encoding the body's size is not told by Content-Length, so the length stays
  // unknown and none is promised to the page.
  if (!head.headers.get("Transfer-Encoding")) length = head.content_length();
  auto body = std::make_shared<cs::GuardedDownloadBody>(std::move(*opened), account_still_current(scoped));

  ServerResponse out = item_content_head(*state, request_headers, length, name);
  // Both callbacks share ownership of the body, which keeps the download alive until the server
  // drops the response. Used buffers go back to the body through the second one.
  out.body_source = [body] { return next_download_piece(body); };
  out.body_recycle = [body](std::string used) { body->give_back(std::move(used)); };
  co_return out;
}

// The same for a request admitted on a connection thread with a connection to the cloud opened ahead: the
// request goes on that connection from here, and the head is read here, with no transfer to set up; every
// answer is read on that road (a 401's second asking and redirects included), unless nothing could be sent
// there or a redirect leads where it does not go: the transfer's road then asks, once.
async::Task<ServerResponse> item_content_answer_ahead(StatePtr state, net::HttpHeaders request_headers,
                                                      ScopedCloudSession scoped,
                                                      std::shared_ptr<net::ConnectionAhead> ahead, std::string path,
                                                      std::string name, boost::asio::io_context* driver) {
  // Three outcomes: an error, a download ready to read, or neither, which means the other road
  // must ask. The path is not moved here because that last case still needs it.
  auto got = co_await cs::cloud_storage_download_ahead(scoped.session, path, std::move(ahead));
  if (!got) co_return failed_answer(*state, request_headers, api_error_from_cloud_http(got.error()));
  if (!got->download) {
    // Hands on what the first attempt learned, whether the key was already renewed and where to go
    // instead, so that the second road continues from there and does not start afresh.
    auto opening = co_await cs::start_cloud_storage_download(scoped.session, std::move(path), std::nullopt, {},
                                                             driver, nullptr, got->key_renewed,
                                                             std::move(got->elsewhere));
    if (!opening) co_return failed_answer(*state, request_headers, api_error_from_cloud_http(opening.error()));
    // The shared coroutine makes its own account test and its own body, so none of the steps below
    // may run for this case.
    co_return co_await item_content_answer(std::move(state), std::move(request_headers), std::move(scoped),
                                           std::move(*opening), std::move(name));
  }
  if (auto current = ensure_cloud_account_current(*scoped.storage, scoped.key, scoped.generation); !current)
    co_return failed_answer(*state, request_headers, current.error());
  // Here the body is made first and then asked for its length, as this type keeps that itself.
  auto body = std::make_shared<cs::AccountGuardedAheadBody>(std::move(*got->download), account_still_current(scoped));
  ServerResponse out = item_content_head(*state, request_headers, body->length(), name);
  out.body_source = [body] { return next_download_piece(body); };
  // Set on this road alone: the body can give up its socket to the server, while a response fed by
  // curl's transfer leaves this callback empty.
  out.body_socket = [body] { return body->take_socket(); };
  out.body_recycle = [body](std::string used) { body->give_back(std::move(used)); };
  co_return out;
}

}  // namespace

// Works in two phases. What can be refused early, the id and the session, is answered directly;
// after that the returned response is a shell whose answer_there callback produces the status,
// headers and body.
async::Task<ServerResponse> get_cloud_storage_items_by_item_id(StatePtr state, ServerRequest request,
                                                               RouteInputs<QueryValue, 1> in) {
  const auto& [item_id] = in.params;
  const json& query = in.input;
  // Used when fileName is missing or blank. Trimming serves the test alone: a name of three spaces
  // keeps this default, while " a.txt" is passed on with its leading space.
  std::string name = "cloud-content.bin";
  if (auto it = query.find("fileName");
      it != query.end() && !unicode::trim(it->get_ref<const std::string&>()).empty())
    name = it->get<std::string>();

  auto id = cloud_path_id(item_id);
  if (!id) co_return failed_answer(*state, request.headers, id.error());
  auto scoped = co_await require_scoped_cloud_session(state->api);
  if (!scoped) co_return failed_answer(*state, request.headers, scoped.error());
  // The answer is made and its body written on one executor: the head and each buffer come to the thread
  // that writes them to the page, with no other thread to wake between the cloud's bytes and the page's.
  // A request served on a connection thread from its admission (cloud_item_ahead_of_request) stays on it.
  const async::Executor writer =
      request.ahead.executor ? *request.ahead.executor : async::Runtime::current().connection_executor();
  // A connection thread (a context of one thread) also drives curl's transfer where that road is taken; a
  // strand of the pool leaves it to the transfer thread.
  boost::asio::io_context* driver = nullptr;
  // target() gives null unless the executor is a plain io_context executor, so `driver` is then
  // left null and the transfer does not run on the writer.
  if (const auto* own = writer.target<boost::asio::io_context::executor_type>()) driver = &own->context();
  // Every cloud, plain or TLS, goes the one road, whatever the writer: on the connection its request line
  // opened, or on one opened now; curl's transfer is left only a cloud reached through a proxy (the road
  // gives such a request back untouched) and a redirect to one.
  std::shared_ptr<net::ConnectionAhead> ahead = std::move(request.ahead.connection);
  // Covers requests that arrived without a connection under way. The result may still be null, and
  // the older road further down serves that case.
  if (!ahead) ahead = cs::open_cloud_connection_ahead();
  if (ahead) {
    ServerResponse out;
    out.body_executor = writer;
    // The callback runs after this coroutine has ended, so it owns copies or moved values and
    // refers to no local. Its captures are const inside the lambda, so the coroutine receives
    // copies that it may move from.
    out.answer_there = [state, headers = request.headers, scoped = std::move(*scoped), ahead = std::move(ahead),
                        path = cs::item_content_path(*id), name,
                        driver] { return item_content_answer_ahead(state, headers, scoped, ahead, path, name, driver); };
    co_return out;
  }
  // Reached just when no connection is held, so `ahead` is null here. The request is started
  // before the response is handed over, which lets a failed start be answered at once.
  auto opening = co_await cs::start_cloud_storage_download(scoped->session, cs::item_content_path(*id), std::nullopt,
                                                           {}, driver, std::move(ahead));
  if (!opening) co_return failed_answer(*state, request.headers, api_error_from_cloud_http(opening.error()));
  ServerResponse out;
  out.body_executor = writer;
  out.answer_there = [state, headers = request.headers, scoped = std::move(*scoped),
                      opening = std::move(*opening),
                      name] { return item_content_answer(state, headers, scoped, opening, name); };
  co_return out;
}

net::AheadOfRequest cloud_item_ahead_of_request(const net::Router& routes, std::string_view method,
                                                std::string_view target) {
  static constexpr std::string_view kItems = "/api/v1/cloud-storage/items/";
  if (method != "GET") return {};
  // Without a question mark find() returns npos and substr keeps the whole target. For
  // "/api/v1/cloud-storage/items/7?fileName=a" the part compared is
  // "/api/v1/cloud-storage/items/7".
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kItems)) return {};  // most requests end here, without a walk of the table
  const auto route = routes.match(path);
  // The prefix alone is too wide: "items/page" and "items/7/restore" pass it too. Comparing the
  // pattern keeps connections from being opened for those routes.
  if (!route || route->pattern != "/api/v1/cloud-storage/items/{item_id}") return {};
  // Both values come back to the item handler in request.ahead, which takes the connection and
  // writes on the given executor.
  return {cs::prepare_cloud_connection_ahead(), async::Runtime::current().connection_executor()};
}

async::Task<ServerResponse> delete_cloud_storage_items_by_item_id(StatePtr state, ServerRequest request,
                                                                  RouteInputs<QueryValue, 1> in) {
  const auto& [item_id] = in.params;
  const json& query = in.input;
  // Both fields are optional on their own. A value that is absent or not a string leaves its field
  // empty and does not refuse the delete.
  RetainLocalTarget retain;
  if (auto it = query.find("category"); it != query.end() && it->is_string())
    retain.category = it->get<std::string>();
  if (auto it = query.find("logicalKey"); it != query.end() && it->is_string())
    retain.logical_key = it->get<std::string>();
  auto id = cloud_path_id(item_id);
  if (!id) co_return answer(*state, request, ApiResult<json>(tl::unexpected(id.error())));
  // The hint is passed even when both fields are empty; a device delete passes none at all, as it
  // has no local item to keep.
  auto result = co_await cloud_storage_delete_and_forget(state->api, "items/" + *id, retain);
  co_return answer(*state, request, result);
}

async::Task<ServerResponse> delete_cloud_storage_devices_by_device_id(StatePtr state, ServerRequest request,
                                                                      RouteInputs<NoInput, 1> in) {
  const auto& [device_id] = in.params;
  // The id is checked before it becomes part of a path, so a refused one ends here without a cloud
  // request.
  auto id = cloud_path_id(device_id);
  if (!id) co_return answer(*state, request, ApiResult<json>(tl::unexpected(id.error())));
  auto result = co_await cloud_storage_delete_and_forget(state->api, "devices/" + *id, std::nullopt);
  co_return answer(*state, request, result);
}

async::Task<ServerResponse> post_cloud_storage_items_restore(StatePtr state, ServerRequest request,
                                                             RouteInputs<BodyValue, 1> in) {
  auto id = cloud_path_id(in.params[0]);
  if (!id) co_return answer(*state, request, ApiResult<json>(tl::unexpected(id.error())));
  // Built from the checked id, not the raw parameter: id 7 gives "items/7/restore". The body is
  // forwarded without being looked at.
  std::string path = "items/" + *id + "/restore";
  co_return co_await post_value(std::move(state), std::move(request), std::move(path), std::move(in.input));
}

async::Task<ServerResponse> post_cloud_storage_conflicts_resolve(StatePtr state, ServerRequest request,
                                                                 RouteInputs<BodyValue, 1> in) {
  auto id = cloud_path_id(in.params[0]);
  if (!id) co_return answer(*state, request, ApiResult<json>(tl::unexpected(id.error())));
  // Same shape as the restore, but the id names a conflict, so it goes under "conflicts/" and not
  // "items/".
  std::string path = "conflicts/" + *id + "/resolve";
  co_return co_await post_value(std::move(state), std::move(request), std::move(path), std::move(in.input));
}

async::Task<ServerResponse> post_cloud_storage_execution_leases(StatePtr state, ServerRequest request,
                                                                RouteInputs<BodyValue, 0> in) {
  // No id is involved, so the path is fixed and there is nothing to refuse before the cloud is
  // asked.
  co_return co_await post_value(std::move(state), std::move(request), "execution-leases",
                                std::move(in.input));
}

async::Task<ServerResponse> post_cloud_storage_items_save_as(StatePtr state, ServerRequest request,
                                                             SaveAsInput in) {
  // `state` is copied and not moved, because the answer below still needs it after the save ends.
  // The id and the authorization are not used again and can be moved.
  auto result = co_await save_as(state, std::move(in.params[0]), std::move(in.input.save_authorization));
  co_return answer(*state, request, result);
}

// Asks the registry alone and needs no cloud session, so a running save can be cancelled without a
// request to the cloud.
async::Task<ServerResponse> post_cloud_storage_items_save_as_cancel(StatePtr state, ServerRequest request,
                                                                    SaveAsInput in) {
  const auto& [item_id] = in.params;
  auto registry = save_registry(state);
  // Starts as the unsupported error, which stands when there is no registry; the outcomes below
  // replace it.
  ApiResult<json> result = tl::unexpected(native_save_unsupported());
  if (registry) {
    switch (registry->cancel(item_id, in.input.save_authorization)) {
      case cs::SaveAuthorizationRegistry::CancelOutcome::Cancelled:
        result = json{{"status", "cancelled"}};
        break;
      // Answered as a success: a save removes its entry when it ends, so a cancel that comes too
      // late finds nothing and is no error for the page.
      case cs::SaveAuthorizationRegistry::CancelOutcome::NotFound:
        result = json{{"status", "already_finished"}};
        break;
      // The authorization is known but belongs to another item, so the request is refused as
      // unprocessable and not reported as finished.
      case cs::SaveAuthorizationRegistry::CancelOutcome::OtherItem:
        result = tl::unexpected(unprocessable_error("保存任务与云端项目不匹配"));
        break;
      case cs::SaveAuthorizationRegistry::CancelOutcome::Unavailable:
        result = tl::unexpected(ApiError::with_status(std::string(cs::kSaveStateUnavailableText),
                                                      std::string("native_save_state_unavailable"), 500));
        break;
    }
  }
  co_return answer(*state, request, result);
}

}  // namespace tarvo::web_api
