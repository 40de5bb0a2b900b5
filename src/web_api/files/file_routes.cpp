/*
 * Serves a conversation's files, its workspace binding and its workspace folder over HTTP, plus
 * the browser's download of a local file. A v1 handler first passes its checked inputs to
 * resolve_route, which works on the blocking pool and gives back either a target or a finished
 * error response that the handler returns as it is. The handler then runs its real work as a
 * second blocking job and turns the result into JSON, a preview or an attachment. post_file skips
 * resolve_route: it picks the file itself and answers without a request id. Handlers share the
 * WebServerState, and the signed-in workspace PUT also holds the cloud sync lock.
 */
#include "web_api/files/file_routes.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/json_record.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "server/save_file_as.h"
#include "server/skills/shell_open.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/path_ids.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/conversations/conversation_workspace_root.h"
#include "web_api/files/conversation_file_resolution.h"
#include "web_api/files/file_preview.h"
#include "web_api/files/file_upload.h"
#include "web_api/files/workspace_binding_route.h"
#include "web_api/files/workspace_files.h"
#include "web_api/files/workspace_stores.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_download.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
using net::ServerRequest;
using net::ServerResponse;
using nlohmann::json;
using StatePtr = std::shared_ptr<WebServerState>;

namespace {

constexpr std::string_view kTarget = "app_lib::web_api::files";

// Body of POST /api/file when it is not an upload. Each field is optional here because two forms
// are accepted, a path alone or fileId together with conversationId; post_file decides which one
// applies and refuses a body that has neither.
struct WebFileRequest {
  std::optional<std::string> path;
  std::optional<std::string> file_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> file_name;
  static auto json_record() {
    using W = WebFileRequest;
    return tarvo::record("WebFileRequest", tarvo::field("path", &W::path), tarvo::field("fileId", &W::file_id),
                         tarvo::field("conversationId", &W::conversation_id),
                         tarvo::field("fileName", &W::file_name))
        .accept_array();
  }
};


// ---- answers ----

ServerResponse answer(const StatePtr& state, const ServerRequest& request, const ApiResult<json>& result) {
  return api_json_response(*state, request.headers, result);
}

// Wraps the error as a failed ApiResult, so refusals and successes leave through the same
// api_json_response call and get the same treatment of state and headers.
ServerResponse refusal(const StatePtr& state, const ServerRequest& request, ApiError error) {
  return answer(state, request, tl::unexpected(std::move(error)));
}

// A download failure: {"error"} only, the error's status, the CORS headers and, on the v1 routes, the id.
ServerResponse download_failure(const StatePtr& state, const ServerRequest& request, const ApiError& error,
                                bool echo_request_id) {
  ApiErrorBody body{error.message, std::nullopt, std::nullopt, std::nullopt};
  auto response = error_response(error.http_status(), *state, request.headers, body);
  if (!echo_request_id) return response;
  return with_request_id(std::move(response), request_id_from_headers(request.headers));
}


// state->api can be null, and this is where the handlers find out. The pointer returned is
// borrowed from state->api, so it may be used only while the caller still holds the state.
ApiResult<const WebApiState*> require_api(const StatePtr& state) {
  if (!state->api) return tl::unexpected(unprocessable_error("会话存储不可用"));
  return state->api.get();
}

// The file read whole (off the I/O thread), then the attachment answer.
async::Task<ServerResponse> send_download(StatePtr state, ServerRequest request, fs::path path,
                                          std::optional<std::string> requested_name, bool echo_request_id) {
  // The job gets its own copies of path and name, so it does not depend on this coroutine's frame
  // while it runs on another thread.
  auto read = [path, requested_name] { return read_web_download_file(path, requested_name); };
  auto loaded = co_await async::run_blocking(std::move(read));
  // Two results are nested. The outer one fails when the blocking job itself did not complete, the
  // inner one when the job ran but read_web_download_file refused or could not read the file. Both
  // must be tested before **loaded is touched.
  if (!loaded) co_return download_failure(state, request, api_error_from_join(loaded.error()), echo_request_id);
  if (!*loaded) co_return download_failure(state, request, loaded->error(), echo_request_id);
  auto response = file_download_response(*state, request.headers, std::move(**loaded));
  // The v1 routes pass true and keep the id header. POST /api/file passes false, and its answers
  // must carry no request id, so the header is taken off the finished response.
  if (!echo_request_id) response.headers.remove(kRequestIdHeader);
  co_return response;
}

// The file's preview description as the answer.
async::Task<ServerResponse> send_preview(StatePtr state, ServerRequest request, fs::path file) {
  // No null test is needed here: both callers got their file from a resolve step that had already
  // passed require_api on the same state.
  std::shared_ptr<WebApiState> api = state->api;
  auto preview = co_await build_file_preview(std::move(api), std::move(file));
  co_return answer(state, request, preview);
}

// Runs a shell or copy operation on the blocking pool and answers null (or the operation's value).
template <class Work>
async::Task<ServerResponse> run_file_action(StatePtr state, ServerRequest request, Work work) {
  auto done = co_await async::run_blocking(std::move(work));
  if (!done) co_return refusal(state, request, api_error_from_join(done.error()));
  // Chosen at compile time, because a job without a value leaves nothing in *done to convert. Such
  // a job answers JSON null; a job with a value must return something json can be built from.
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    co_return answer(state, request, json(nullptr));
  } else {
    co_return answer(state, request, json(std::move(*done)));
  }
}

// `fn` (returning an ApiResult) on the blocking pool, a failed join folded into the same ApiError shape.
template <class F>
auto blocking_api(F fn) -> async::Task<std::invoke_result_t<F&>> {
  using Out = std::invoke_result_t<F&>;
  // fn's own ApiResult arrives inside run_blocking's result. Folding the outer failure into the
  // inner type leaves callers one test to make instead of two.
  auto done = co_await async::run_blocking(std::move(fn));
  if (!done) co_return Out(tl::unexpected(api_error_from_join(done.error())));
  co_return std::move(*done);
}

// Mind the argument order: this function takes the conversation id first,
// resolve_conversation_file takes the file id first. Both are strings, so a swap would compile and
// simply look up the wrong thing.
ApiResult<fs::path> conversation_file(const StatePtr& state, const std::string& conversation_id,
                                      const std::string& file_id) {
  auto api = require_api(state);
  if (!api) return tl::unexpected(api.error());
  return resolve_conversation_file(**api, file_id, conversation_id);
}

// Runs inside resolve_route's blocking job, on its own or as the first half of workspace_file. It
// should not be called directly from a handler's coroutine body, since resolving reads from disk.
ApiResult<fs::path> workspace_folder(const StatePtr& state, const std::string& conversation_id) {
  auto api = require_api(state);
  if (!api) return tl::unexpected(api.error());
  return resolve_conversation_workspace(**api, conversation_id);
}

// The folder is resolved first and the relative path is then resolved against that result. A
// conversation whose folder does not resolve reports the folder's error, whatever the path was.
ApiResult<fs::path> workspace_file(const StatePtr& state, const std::string& conversation_id,
                                   const std::string& path) {
  auto folder = workspace_folder(state, conversation_id);
  if (!folder) return tl::unexpected(folder.error());
  return resolve_workspace_file_in(*folder, path);
}

// How a route answers a file or folder that does not resolve: the JSON error, or a download's {"error"}
// with the request id.
enum class Failure { Json, Download };

// The Download kind can fix the request id to true because only v1 routes come through here;
// post_file calls download_failure itself with false.
ServerResponse failure(const StatePtr& state, const ServerRequest& request, ApiError error, Failure kind) {
  if (kind == Failure::Download) return download_failure(state, request, error, true);
  return refusal(state, request, std::move(error));
}

// What a handler has in hand once its route has resolved. It owns its strings and input, so the
// handler can move them on into later jobs. The target may still be a borrowed pointer, as it is
// with api_route.
template <class Input, class Target>
struct Resolved {
  std::string conversation_id;
  Target target;  // the file, the folder or the application state the route works on
  RouteInput<Input> input;
};

// What `resolve` makes of the route's checked inputs ("conversation_id" first); its failure is the answer.
// `resolve` reads conv.json and canonicalises paths, so it runs on the blocking pool with copies of what it
// needs (an aborted route leaves it nothing to dangle on).
template <class Input, std::size_t N, class Resolve>
auto resolve_route(StatePtr state, ServerRequest request, Failure kind, RouteInputs<Input, N> in,
                   Resolve resolve)
    -> async::Task<
        tl::expected<Resolved<Input, typename std::invoke_result_t<Resolve&, const StatePtr&,
                                                                   const RouteInputs<Input, N>&>::value_type>,
                     ServerResponse>> {
  using Inputs = RouteInputs<Input, N>;
  using Target = typename std::invoke_result_t<Resolve&, const StatePtr&, const Inputs&>::value_type;
  using Out = tl::expected<Resolved<Input, Target>, ServerResponse>;
  // Mutable, because the job moves its captured inputs out when it is done with them. The state is
  // captured as a shared_ptr, which keeps it alive for as long as the job runs.
  auto work = [state, resolve, in = std::move(in)]() mutable {
    // resolve reads the inputs by reference, so it has to finish before they are moved into the
    // pair. Building the pair with the call inside it would leave that order open.
    auto target = resolve(state, in);
    return std::make_pair(std::move(in), std::move(target));
  };
  auto done = co_await async::run_blocking(std::move(work));
  // A job that did not complete and a target that did not resolve take the same way out, so the
  // client sees the error shape that belongs to the route in both cases.
  if (!done) co_return Out(tl::unexpected(failure(state, request, api_error_from_join(done.error()), kind)));
  auto& [inputs, target] = *done;
  if (!target) co_return Out(tl::unexpected(failure(state, request, target.error(), kind)));
  // Relies on the conversation id being params[0]. With two path parameters the second one, the
  // file id, is dropped here, since resolve has already used it to find the target.
  co_return Out(Resolved<Input, Target>{std::move(inputs.params[0]), std::move(*target), std::move(inputs.input)});
}

// The conversation's file named by "file_id".
template <class Input>
auto file_by_id_route(const StatePtr& state, const ServerRequest& request, Failure kind,
                      RouteInputs<Input, 2> in) {
  // The two path parameters come in route order: for /conversations/c1/files/f1/... params[0] is
  // c1 and params[1] is f1.
  auto resolve = [](const StatePtr& s, const auto& in) { return conversation_file(s, in.params[0], in.params[1]); };
  return resolve_route(state, request, kind, std::move(in), resolve);
}

// The conversation's workspace folder.
template <class Input>
auto workspace_folder_route(const StatePtr& state, const ServerRequest& request, RouteInputs<Input, 1> in) {
  auto resolve = [](const StatePtr& s, const auto& in) { return workspace_folder(s, in.params[0]); };
  return resolve_route(state, request, Failure::Json, std::move(in), resolve);
}

// The file of the conversation's workspace at the query's relative path.
auto workspace_file_route(const StatePtr& state, const ServerRequest& request, Failure kind,
                          RouteInputs<QueryOf<WorkspaceFileQuery>, 1> in) {
  // Only the query's path takes part in resolving. Its optional file name travels on in the
  // resolved input, for the download handler to use.
  auto resolve = [](const StatePtr& s, const auto& in) { return workspace_file(s, in.params[0], in.input.path); };
  return resolve_route(state, request, kind, std::move(in), resolve);
}

// The application state itself.
template <class Input>
auto api_route(const StatePtr& state, const ServerRequest& request, RouteInputs<Input, 1> in) {
  // For handlers that need the application state but no file or folder yet. The target is a plain
  // pointer into state->api, so such a handler must not move its state away while it still uses
  // route->target.
  auto resolve = [](const StatePtr& s, const auto&) { return require_api(s); };
  return resolve_route(state, request, Failure::Json, std::move(in), resolve);
}

// Lets the open and reveal routes share one coroutine, which differs between them only in the
// final shell call.
enum class ShellAction { Open, Reveal };

// Anything other than Open is treated as Reveal, so a third ShellAction would need its own branch
// here.
Status shell_action(ShellAction action, const fs::path& path) {
  return action == ShellAction::Open ? server::skills::open_with_default_app(path.string())
                                     : server::skills::reveal_in_file_manager(path.string());
}

// Common body of the open and reveal handlers: resolve the file by id, then run the chosen shell
// call as a separate blocking job.
async::Task<ServerResponse> conversation_file_shell(StatePtr state, ServerRequest request,
                                                    RouteInputs<NoInput, 2> in, ShellAction action) {
  // Nothing is handed to the shell for a file that did not resolve.
  auto route = co_await file_by_id_route(state, request, Failure::Json, std::move(in));
  if (!route) co_return std::move(route.error());
  // The path is copied into the job rather than referenced, so the job does not reach back into
  // route.
  auto work = [action, path = route->target] { return shell_action(action, path); };
  co_return co_await run_file_action(std::move(state), std::move(request), std::move(work));
}

// stat follows symbolic links, so a link to a folder counts as available. A missing path, a path
// that cannot be examined and a plain file all give false, with no error to handle.
bool folder_available(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- conversation files by id ----

async::Task<ServerResponse> get_conversations_files_download(StatePtr state, ServerRequest request,
                                                             RouteInputs<QueryOf<FileDownloadQuery>, 2> in) {
  auto route = co_await file_by_id_route(state, request, Failure::Download, std::move(in));
  // The error held by route is already a complete ServerResponse in the download's own shape. It
  // is returned unchanged; wrapping it again would change its status or body.
  if (!route) co_return std::move(route.error());
  co_return co_await send_download(std::move(state), std::move(request), std::move(route->target),
                                   std::move(route->input.file_name), true);
}

async::Task<ServerResponse> get_conversations_files_preview(StatePtr state, ServerRequest request,
                                                            RouteInputs<NoInput, 2> in) {
  // Previews fail with the ordinary JSON error rather than the download's, because a successful
  // preview is JSON as well.
  auto route = co_await file_by_id_route(state, request, Failure::Json, std::move(in));
  if (!route) co_return std::move(route.error());
  co_return co_await send_preview(std::move(state), std::move(request), std::move(route->target));
}

async::Task<ServerResponse> post_conversations_files_open(StatePtr state, ServerRequest request,
                                                          RouteInputs<NoInput, 2> in) {
  co_return co_await conversation_file_shell(std::move(state), std::move(request), std::move(in),
                                             ShellAction::Open);
}

async::Task<ServerResponse> post_conversations_files_reveal(StatePtr state, ServerRequest request,
                                                            RouteInputs<NoInput, 2> in) {
  co_return co_await conversation_file_shell(std::move(state), std::move(request), std::move(in),
                                             ShellAction::Reveal);
}

async::Task<ServerResponse> post_conversations_files_save_as(StatePtr state, ServerRequest request,
                                                             RouteInputs<BodyOf<FileSaveAsRequest>, 2> in) {
  auto route = co_await file_by_id_route(state, request, Failure::Json, std::move(in));
  if (!route) co_return std::move(route.error());
  // The source is the file already resolved from its id; only the destination is taken from the
  // request body. Whatever save_file_as yields becomes the JSON answer, by way of run_file_action.
  auto work = [source = route->target.string(), destination = route->input.destination_path] {
    return server::save_file_as(source, destination);
  };
  co_return co_await run_file_action(std::move(state), std::move(request), std::move(work));
}

// ---- the workspace binding ----

async::Task<ServerResponse> get_conversations_workspace(StatePtr state, ServerRequest request,
                                                        RouteInputs<NoInput, 1> in) {
  // Only the application state is resolved here. The workspace itself is looked up below, because
  // a bound folder that no longer exists still has to be described rather than refused.
  auto route = co_await api_route(state, request, std::move(in));
  if (!route) co_return std::move(route.error());
  // Carries the binding and the folder check out of one blocking job, so stat does not run on the
  // I/O thread.
  struct Bound {
    ConversationWorkspace root;
    bool available = false;
  };
  // Holds the shared_ptr itself and not a reference to the state, so *api stays valid for the
  // length of the job.
  auto look = [api = state->api, id = route->conversation_id]() -> ApiResult<Bound> {
    auto root = list_conversation_storage_roots(*api, id);
    if (!root) return tl::unexpected(root.error());
    // A missing folder is a result, not a failure. If the binding names /work/demo and that folder
    // has been deleted, the client still gets the id, name and path, with available set to false.
    bool available = folder_available(root->root_path);
    return Bound{std::move(*root), available};
  };
  auto bound = co_await blocking_api(std::move(look));
  if (!bound) co_return refusal(state, request, bound.error());
  const auto* root = &bound->root;
  // Path names may hold bytes that are not UTF-8, and nlohmann::json throws when it serialises
  // such a string by default. The lossy conversion avoids that, at the price that rootPath can
  // differ from the name on disk and is meant for display.
  co_return answer(state, request,
                   json{{"available", bound->available},
                        {"displayName", unicode::to_valid_utf8_lossy(root->display_name)},
                        {"id", root->id},
                        {"rootPath", unicode::to_valid_utf8_lossy(root->root_path.string())}});
}

// Binds a folder to the conversation in one of two ways. Without a login it writes a binding
// record into the local store; with one it goes through bind_conversation_workspace while holding
// the cloud sync lock. The folder is checked before the two part, so a bad path is refused alike
// in both.
async::Task<ServerResponse> put_conversations_workspace(StatePtr state, ServerRequest request,
                                                        RouteInputs<BodyOf<WorkspacePathRequest>, 1> in) {
  auto route = co_await api_route(state, request, std::move(in));
  if (!route) co_return std::move(route.error());
  // web and conversation_id refer into state and route, which stay in the coroutine frame until
  // the handler ends. That makes them usable after each co_await, as long as neither owner is
  // moved from.
  const WebApiState& web = *route->target;
  const std::string& conversation_id = route->conversation_id;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto canonicalise = [path = route->input.path] { return workspace_folder_from(path); };
  auto folder = co_await blocking_api(std::move(canonicalise));
  if (!folder) co_return refusal(state, request, folder.error());

  auto signed_in = require_login(web);
  // A failed login check is not an error at this point: it only selects the local way of binding,
  // and its error is not shown to the client.
  if (!signed_in) {
    auto store = require_store(web);
    if (!store) co_return refusal(state, request, store.error());
    // Each PUT makes a new id and time stamp, so binding the same folder twice gives two different
    // binding ids. Clients should take the id from the latest answer.
    storage::file_store::AuthorizedWorkspace binding{new_uuid_v4_text(), conversation_id,
                                                     folder->root_path.string(), folder->display_name,
                                                     format_rfc3339(std::chrono::system_clock::now())};
    // The reader is created inside the job and works on captured shared pointers, so the store and
    // the user storage live until the write has ended.
    auto write = [store = *store, user_storage = core(web).user_storage, id = conversation_id, binding] {
      storage::file_store::ScopedConversationMetaReader reader(store, user_storage);
      return reader.set_workspace(id, binding);
    };
    auto stored = co_await async::run_blocking(std::move(write));
    if (!stored) co_return refusal(state, request, api_error_from_general_error(stored.error()));
    // Logged only after the record was stored, so this line in the log means that the binding was
    // written.
    TLOG_INFO(kTarget, "[web-api] workspace bound conversation={} root={}", conversation_id,
              folder->root_path.string());
    co_return answer(state, request,
                     json{{"available", true}, {"displayName", binding.display_name}, {"id", binding.id}});
  }

  // Taken before the wait for the lock, on purpose for the order: the wait can be long and the
  // account may change meanwhile. The job gets this earlier key, and an AccountSwitched outcome is
  // refused below. Reading the key after the wait would hide a switch made during it.
  auto key = storage::require_current_user_key(*core(web).user_storage);
  if (!key) co_return refusal(state, request, not_signed_in_error());
  // Waits for a running sync cycle, however long it takes: the binding must never run beside one.
  auto held = co_await server::cloud_sync::cloud_sync_lock().lock();
  // The lock object named held lives until the handler returns, so it covers the whole blocking
  // job below. Putting it in a narrower scope would release the lock before the binding is done.
  SignedInBinding binding{folder->root_path, *signed_in, conversation_id, folder->display_name};
  // The job owns what it needs: the user storage, the earlier key, the binding and the project
  // links are captured by value, and *projects is dereferenced only inside it.
  auto bind = [user_storage = core(web).user_storage, captured = *key, binding,
               projects = local_workspace_project_links(state_data_home(web))] {
    return bind_conversation_workspace(*user_storage, captured, binding, *projects);
  };
  auto outcome = co_await async::run_blocking(std::move(bind));
  // There are three outcomes to tell apart: an error, a switched account and the JSON answer. The
  // error has to be tested first, because the variant exists only on success.
  if (!outcome) {
    TLOG_WARN(kTarget, "[web-api] workspace binding failed conversation={} error={}", conversation_id,
              outcome.error().message());
    co_return refusal(state, request, api_error_from_general_error(outcome.error()));
  }
  // bind_conversation_workspace reports a switch as a value, not as an error. Without this test it
  // would fall through to std::get<json>, which throws std::bad_variant_access for another
  // alternative.
  if (std::holds_alternative<AccountSwitched>(*outcome)) {
    TLOG_WARN(kTarget, "[web-api] workspace binding cancelled after an account switch conversation={}",
              conversation_id);
    co_return refusal(state, request, unprocessable_error(std::string(kAccountSwitchedText)));
  }
  TLOG_INFO(kTarget, "[web-api] workspace bound conversation={} root={}", conversation_id,
            folder->root_path.string());
  co_return answer(state, request, std::get<json>(*outcome));
}

// Clears the record through the same ScopedConversationMetaReader that the PUT without a login
// writes with, and answers JSON null on success.
async::Task<ServerResponse> delete_conversations_workspace(StatePtr state, ServerRequest request,
                                                           RouteInputs<NoInput, 1> in) {
  auto route = co_await api_route(state, request, std::move(in));
  if (!route) co_return std::move(route.error());
  auto store = require_store(*route->target);
  if (!store) co_return refusal(state, request, store.error());
  auto clear = [store = *store, user_storage = core(*route->target).user_storage,
                id = route->conversation_id] {
    storage::file_store::ScopedConversationMetaReader reader(store, user_storage);
    return reader.clear_workspace(id);
  };
  auto cleared = co_await async::run_blocking(std::move(clear));
  if (!cleared) co_return refusal(state, request, api_error_from_general_error(cleared.error()));
  co_return answer(state, request, json(nullptr));
}

// ---- workspace open, generated files, artifacts ----

async::Task<ServerResponse> post_conversations_workspace_open(StatePtr state, ServerRequest request,
                                                              RouteInputs<NoInput, 1> in) {
  // The folder must resolve before anything is opened; if it does not, the client gets the JSON
  // error and no shell call is made.
  auto route = co_await workspace_folder_route(state, request, std::move(in));
  if (!route) co_return std::move(route.error());
  auto work = [path = route->target.string()] { return server::skills::open_with_default_app(path); };
  co_return co_await run_file_action(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> get_conversations_generated_files(StatePtr state, ServerRequest request,
                                                              RouteInputs<NoInput, 1> in) {
  // The id is checked as a path segment before the state is looked at.
  auto safe_then_store = [](const StatePtr& s, const auto& in)
      -> ApiResult<std::shared_ptr<storage::file_store::FileStore>> {
    if (auto safe = require_safe_id("conversationId", in.params[0]); !safe)
      return tl::unexpected(safe.error());
    auto api = require_api(s);
    if (!api) return tl::unexpected(api.error());
    return require_store(**api);
  };
  // Here the target is a shared_ptr to the store instead of the application state, because the
  // custom resolver goes on to require_store after its checks.
  auto route = co_await resolve_route(state, request, Failure::Json, std::move(in), safe_then_store);
  if (!route) co_return std::move(route.error());
  // Capturing the shared_ptr keeps the store alive while its root is being read in the job.
  auto list = [store = route->target, id = route->conversation_id] {
    return storage::file_store::list_latest_generated_files(store->root(), id);
  };
  auto listed = co_await async::run_blocking(std::move(list));
  if (!listed) co_return refusal(state, request, api_error_from_general_error(listed.error()));
  // Created as an explicit array: a default json value is null, so a conversation without
  // generated files would answer null instead of [].
  json views = json::array();
  for (auto& view : *listed) views.push_back(std::move(view));
  co_return answer(state, request, views);
}

async::Task<ServerResponse> post_conversations_workspace_artifacts_resolve(
    StatePtr state, ServerRequest request, RouteInputs<BodyOf<WorkspaceArtifactResolveRequest>, 1> in) {
  // Two jobs run in turn: the first finds the conversation's folder, the second resolves the
  // artifact path against it. The artifact is not looked at when the folder fails.
  auto route = co_await workspace_folder_route(state, request, std::move(in));
  if (!route) co_return std::move(route.error());
  auto resolve = [folder = route->target, artifact = route->input.artifact_path] {
    return resolve_workspace_artifact(folder, artifact);
  };
  auto relative = co_await blocking_api(std::move(resolve));
  if (!relative) co_return refusal(state, request, relative.error());
  co_return answer(state, request, json{{"relativePath", *relative}});
}

// ---- the workspace folder by relative path ----

async::Task<ServerResponse> get_conversations_workspace_directory(
    StatePtr state, ServerRequest request, RouteInputs<QueryOf<WorkspaceFileQuery>, 1> in) {
  auto route = co_await workspace_folder_route(state, request, std::move(in));
  if (!route) co_return std::move(route.error());
  // One canonicalisation and one metadata read per entry: a large folder is read off the I/O thread.
  auto list = [folder = route->target, path = route->input.path] {
    return list_workspace_directory(folder, path);
  };
  auto listed = co_await async::run_blocking(std::move(list));
  // The first test covers a job that did not complete, the second the listing's own error, for
  // instance a path that was refused. Only after both does **listed hold entries.
  if (!listed) co_return refusal(state, request, api_error_from_join(listed.error()));
  if (!*listed) co_return refusal(state, request, listed->error());
  // An explicit array again, so that an empty folder answers [] and not null.
  json entries = json::array();
  for (const auto& entry : **listed) entries.push_back(to_json(entry));
  co_return answer(state, request, entries);
}

async::Task<ServerResponse> get_conversations_workspace_files_preview(
    StatePtr state, ServerRequest request, RouteInputs<QueryOf<WorkspaceFileQuery>, 1> in) {
  // The query type also accepts fileName, but here it has no effect; of the handlers that take
  // this query, only the download passes it on.
  auto route = co_await workspace_file_route(state, request, Failure::Json, std::move(in));
  if (!route) co_return std::move(route.error());
  co_return co_await send_preview(std::move(state), std::move(request), std::move(route->target));
}

async::Task<ServerResponse> get_conversations_workspace_files_download(
    StatePtr state, ServerRequest request, RouteInputs<QueryOf<WorkspaceFileQuery>, 1> in) {
  // Asks for the download's error shape already while resolving, so a file that is not found and a
  // file that cannot be read look the same to the client.
  auto route = co_await workspace_file_route(state, request, Failure::Download, std::move(in));
  if (!route) co_return std::move(route.error());
  co_return co_await send_download(std::move(state), std::move(request), std::move(route->target),
                                   std::move(route->input.file_name), true);
}

async::Task<ServerResponse> post_conversations_workspace_files_open(
    StatePtr state, ServerRequest request, RouteInputs<QueryOf<WorkspaceFileQuery>, 1> in) {
  // Resolving comes first, so the default application is started only for a path that was found
  // inside the conversation's workspace.
  auto route = co_await workspace_file_route(state, request, Failure::Json, std::move(in));
  if (!route) co_return std::move(route.error());
  auto work = [path = route->target.string()] { return server::skills::open_with_default_app(path); };
  co_return co_await run_file_action(std::move(state), std::move(request), std::move(work));
}

// ---- POST /api/file ----

namespace {

// Neither the master key nor the stored login may leave through a download, whoever asks.
bool protected_data(const fs::path& target, const fs::path& data_home) {
  // Both arguments must be canonical already, since the test compares locations. With a data home
  // of /d, a target /d/crypto/k is protected, and so is a link elsewhere that leads to it, because
  // canonicalising has replaced the link by its destination.
  return path_within(target, data_home / "crypto") || path_within(target, data_home / "global" / "auth");
}

// Allows a path that lies in the file manager's workspace root or in the data folder. Target and
// roots are canonicalised before they are compared, so links and ".." parts are resolved first; a
// root that cannot be canonicalised allows nothing.
ApiResult<fs::path> web_file_by_path(const WebApiState& api, const std::string& path) {
  auto target = canonical_path(fs::path(std::string(unicode::trim(path))));
  if (!target) return tl::unexpected(unprocessable_error("无法读取下载文件: " + target.error().message()));
  const std::string outside = "Web 下载只允许当前工作目录或 Tarvo 数据目录内的文件";
  std::optional<fs::path> data_home;
  if (auto home = canonical_path(state_data_home(api))) data_home = *home;
  // Must stay ahead of both allowing tests. The protected folders lie inside the data folder, and
  // a workspace root may contain that folder too, so either test below would otherwise let them
  // through. The refusal text is the same as for a path outside.
  if (data_home && protected_data(*target, *data_home)) return tl::unexpected(unprocessable_error(outside));
  // Without a file manager there is no workspace root to compare with, and only the data folder
  // can still allow the path.
  if (core(api).file_manager) {
    if (auto root = canonical_path(core(api).file_manager->workspace_root());
        root && path_within(*target, *root))
      return std::move(*target);
  }
  if (data_home && path_within(*target, *data_home)) return std::move(*target);
  return tl::unexpected(unprocessable_error(outside));
}

// Blank text counts as absent, so a client may send empty strings for the fields it does not use.
bool present(const std::optional<std::string>& text) { return text && !unicode::trim(*text).empty(); }

}  // namespace

// One route for two kinds of request, told apart by the content type: raw bytes go to the upload
// code, anything else is read as a WebFileRequest that asks for a download.
async::Task<ServerResponse> post_file(StatePtr state, ServerRequest request) {
  // Has to come before the JSON parsing, because an upload's body is file content.
  // post_file_upload makes its own origin check, so leaving early does not skip it.
  if (is_upload_request(request)) co_return co_await post_file_upload(std::move(state), std::move(request));
  auto body = json_body<WebFileRequest>(request);
  if (!body) co_return rejection_response(body.error());
  if (!is_trusted_origin(request.headers, *state))
    co_return error_message_response(403, *state, request.headers, "origin forbidden");
  // The value is not used further, but the test is what allows the job below to dereference its
  // copy of state->api.
  auto api = require_api(state);
  if (!api) co_return download_failure(state, request, api.error(), false);
  auto choose = [web = state->api, path = body->path, file_id = body->file_id,
                 conversation_id = body->conversation_id]() -> ApiResult<fs::path> {
    // A path takes precedence over the ids, and there is no second try: with a path that is
    // refused and two valid ids in the body, the request still fails with the path's error.
    if (present(path)) return web_file_by_path(*web, *path);
    // Both ids are needed, as a file id is looked up within its conversation. A file id alone ends
    // in the refusal below.
    if (present(file_id) && present(conversation_id))
      return resolve_conversation_file(*web, *file_id, *conversation_id);
    return tl::unexpected(unprocessable_error("请提供本地路径，或文件 ID 与会话 ID"));
  };
  ApiResult<fs::path> chosen = co_await blocking_api(std::move(choose));
  if (!chosen) {
    TLOG_WARN(kTarget, "[web-api] web download refused: {}", chosen.error().message);
    co_return download_failure(state, request, chosen.error(), false);
  }
  // Only copies of the other fields went into the job, so body is still intact and its file name
  // can be moved out here.
  co_return co_await send_download(std::move(state), std::move(request), std::move(*chosen),
                                   std::move(body->file_name), false);
}

}  // namespace tarvo::web_api
