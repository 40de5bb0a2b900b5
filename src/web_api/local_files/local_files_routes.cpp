#include "web_api/local_files/local_files_routes.h"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/unicode.h"
#include "runtime/chat/chat_image_prepare.h"
#include "runtime/chat/clipboard_content.h"
#include "documents/local_preview_path.h"
#include "server/save_file_as.h"
#include "server/skills/shell_open.h"
#include "web_api/api_core.h"
#include "web_api/files/file_preview.h"
#include "web_api/http/api_error.h"
#include "web_api/startup_cleanup.h"

namespace tarvo::web_api {

namespace {

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

ApiResult<nlohmann::json> refused(const Error& error) {
  return tl::unexpected(unprocessable_error(error.message()));
}

// The requested path resolved for a preview; canonicalising touches the disk, so off the I/O thread. A NUL
// in the text is refused: the system would read the path only up to it.
async::Task<Result<std::filesystem::path>> resolve_off_thread(std::string text) {
  if (auto clean = server::skills::refuse_nul_in_path(text); !clean) co_return fail(clean.error());
  auto resolve = [text = std::move(text)] { return documents::resolve_local_preview_path(text); };
  co_return co_await async::run_blocking(std::move(resolve));
}

using PathAction = Status (*)(const std::string&);

// A desktop action on the requested path, off the I/O thread: null, or its failure refused.
async::Task<ServerResponse> shell_action_answer(StatePtr state, ServerRequest request, std::string path,
                                                PathAction action) {
  auto run = [path = std::move(path), action] { return action(path); };
  auto done = co_await async::run_blocking(std::move(run));
  co_return api_json_response(
      *state, request.headers,
      done ? ApiResult<nlohmann::json>(nlohmann::json(nullptr)) : refused(done.error()));
}

}  // namespace

async::Task<ServerResponse> post_local_files_preview(StatePtr state, ServerRequest request,
                                                     RouteInputs<BodyOf<LocalFilePreviewRequest>, 0> in) {
  auto resolved = co_await resolve_off_thread(std::move(in.input.path));
  if (!resolved) co_return api_json_response(*state, request.headers, refused(resolved.error()));
  auto preview = co_await build_file_preview(state->api, std::move(*resolved));
  co_return api_json_response(*state, request.headers, preview);
}

async::Task<ServerResponse> post_local_files_open(StatePtr state, ServerRequest request,
                                                  RouteInputs<BodyOf<LocalPathRequest>, 0> in) {
  co_return co_await shell_action_answer(std::move(state), std::move(request), std::move(in.input.path),
                                         &server::skills::open_with_default_app);
}

async::Task<ServerResponse> post_local_files_prepare_chat_image(
    StatePtr state, ServerRequest request, RouteInputs<BodyOf<PrepareChatImageRequest>, 0> in) {
  auto resolved = co_await resolve_off_thread(std::move(in.input.file_path));
  if (!resolved) co_return api_json_response(*state, request.headers, refused(resolved.error()));
  std::filesystem::path data_home = state->api ? core(*state->api).boot.data_home : std::filesystem::path();
  // Never refused for what the file holds: a file that is no picture is answered "skipped" by its first
  // bytes, and nothing more of it is read.
  auto prepare = [source = unicode::to_valid_utf8_lossy(resolved->string()),
                  attachments = data_home / "chat_attachments", compress = in.input.compress] {
    return runtime::chat::prepared_chat_image_json(
        runtime::chat::prepare_chat_image_file(source, attachments, compress));
  };
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (!prepared)
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(api_error_from_join(prepared.error())));
  co_return api_ordered_json_response(*state, request.headers, *prepared);
}

async::Task<ServerResponse> post_local_files_reveal(StatePtr state, ServerRequest request,
                                                    RouteInputs<BodyOf<LocalPathRequest>, 0> in) {
  co_return co_await shell_action_answer(std::move(state), std::move(request), std::move(in.input.path),
                                         &server::skills::reveal_in_file_manager);
}

async::Task<ServerResponse> post_local_files_save_as(StatePtr state, ServerRequest request,
                                                     RouteInputs<BodyOf<LocalSaveAsRequest>, 0> in) {
  auto save = [source = std::move(in.input.path), destination = std::move(in.input.destination_path)] {
    return server::save_local_file_as(source, destination);
  };
  auto saved = co_await async::run_blocking(std::move(save));
  co_return api_json_response(
      *state, request.headers,
      saved ? ApiResult<nlohmann::json>(nlohmann::json(*saved)) : refused(saved.error()));
}

async::Task<ServerResponse> post_local_files_clipboard(StatePtr state, ServerRequest request) {
  std::filesystem::path data_home = state->api ? core(*state->api).boot.data_home : std::filesystem::path();
  auto read = [folder = clipboard_temp_dir(data_home)] {
    return runtime::chat::read_clipboard_content(folder);
  };
  auto content = co_await async::run_blocking(std::move(read));
  if (!content) co_return api_json_response(*state, request.headers, refused(content.error()));
  co_return api_ordered_json_response(*state, request.headers,
                                      runtime::chat::clipboard_content_json(*content));
}

}  // namespace tarvo::web_api
