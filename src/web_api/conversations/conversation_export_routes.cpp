/*
 * Builds a conversation's zip export, and later hands that zip out as a download or shows it in
 * the file manager. The export route runs the bundle on the blocking pool and stores a record of
 * account and conversation under the archive's file name; an archive whose record cannot be
 * written is removed again. The two later routes receive only a file name and both pass through
 * owned_export_zip, which needs a well-formed name, a file inside the exports folder and a
 * matching owner record before it yields a path. So an archive becomes reachable only after its
 * record exists.
 */
#include "web_api/conversations/conversation_export_routes.h"

#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/cancel_token.h"
#include "common/json_record.h"
#include "common/program_version.h"
#include "exporting/conversation_export.h"
#include "server/skills/shell_open.h"
#include "storage/file_store/file_store.h"
#include "web_api/account_owner.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/conversations/conversation_routes.h"
#include "web_api/conversations/export_owners.h"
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

namespace {

// The core's own data_home wins over the one given at boot, and an empty boot path counts as no
// data home. Callers turn none into an error of their own instead of building a path from an empty
// folder.
std::optional<fs::path> data_home_of(const WebServerState& state) {
  if (!state.api) return std::nullopt;
  if (core(*state.api).data_home) return *core(*state.api).data_home;
  if (!core(*state.api).boot.data_home.empty()) return core(*state.api).boot.data_home;
  return std::nullopt;
}

// The file-name rule, then the resolution inside the exports folder.
ApiResult<fs::path> export_zip_for(const WebServerState& state, std::string_view requested) {
  // The name is judged before the disk is touched, so a malformed one gets the file-name error
  // even when the exports folder does not exist.
  auto name = export_zip_file_name(requested);
  if (!name) return tl::unexpected(unprocessable_error(name.error().message()));
  auto home = data_home_of(state);
  // A missing data home gets the same text resolve_export_zip uses for a folder that does not
  // resolve, so the client sees one answer for both.
  if (!home) return tl::unexpected(unprocessable_error("导出目录不存在。"));
  const fs::path dir = exporting::conversation_exports_dir(*home);
  auto resolved = resolve_export_zip(dir, dir / fs::path(*name));
  if (!resolved) return tl::unexpected(unprocessable_error(resolved.error().message()));
  return std::move(*resolved);
}

// The account the request acts for, as a page names it: the server's signed-in account (the request's
// header has been held to it already), or "none".
async::Task<std::string> acting_account(std::shared_ptr<WebServerState> state) {
  // With event_owners set, its answer is used as it comes. Otherwise the owner is read from the
  // core, and an empty owner or a state without an api becomes kSignedOutAccount, so the owner
  // record gets a named value on that path too.
  if (state->event_owners) co_return co_await state->event_owners->signed_in();
  const std::string owner = state->api ? active_account_owner(core(*state->api)) : std::string();
  co_return owner.empty() ? std::string(kSignedOutAccount) : owner;
}

// The same words resolve_export_zip uses for a file that is gone, so another account's archive
// cannot be told from a missing one by the text.
constexpr const char* kExportGoneText = "导出文件不存在或已被移动。";

// An archive is handed out only to a request that names its account, and then only the account's own
// archive of this conversation: anything else reads as an archive that is not there.
ApiResult<fs::path> owned_export_zip(const WebServerState& state, const net::HttpHeaders& headers,
                                     const std::string& conversation_id, std::string_view requested) {
  // Checked first: a request without an account, or with an empty one, is refused with 403 before
  // the file name is looked at.
  auto named = headers.get(kAccountHeader);
  if (!named || named->empty())
    return tl::unexpected(ApiError::with_status(kExportNeedsAccountText, std::string("account_required"), 403));
  auto path = export_zip_for(state, requested);
  if (!path) return path;
  // The owner record is looked up by the name under which it was written, not by the canonical
  // path, whose last part can differ once links are followed.
  auto name = export_zip_file_name(requested);
  auto home = data_home_of(state);
  if (!name || !home) return tl::unexpected(unprocessable_error(kExportGoneText));
  const auto owner = read_export_owner(exporting::conversation_exports_dir(*home), *name);
  // All three must hold: a record exists, its account equals the header's value and its
  // conversation equals the one in the route. An archive recorded for account "a" and conversation
  // "c1" is therefore refused to "a" when asked for under "c2".
  if (!owner || owner->account != std::string(*named) || owner->conversation_id != conversation_id)
    return tl::unexpected(unprocessable_error(kExportGoneText));
  return path;
}

}  // namespace

// The suffix is compared byte for byte, so a name ending in ".ZIP" is refused.
Result<std::string> export_zip_file_name(std::string_view requested) {
  auto name = download_file_name(requested);
  constexpr std::string_view kSuffix = ".zip";
  // The length test has to come before the compare, because the start position is an unsigned
  // difference that would wrap for a name shorter than four bytes. For "a.zip" it is 5 - 4 = 1,
  // and the bytes from there must equal ".zip".
  if (!name || name->size() < kSuffix.size() ||
      name->compare(name->size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return fail("无效的导出文件名");
  return std::move(*name);
}

// A bare ".zip" passes the suffix rule of export_zip_file_name but stops at the first check here,
// since std::filesystem treats a leading dot as part of the stem and reports no extension.
Result<fs::path> resolve_export_zip(const fs::path& exports_dir, const fs::path& candidate) {
  if (candidate.extension() != ".zip") return fail("只能打开导出的 zip 文件。");
  std::error_code ec;
  // canonical needs an existing path and follows links. Both sides go through it, so a link inside
  // the folder that leads elsewhere is compared by its real target, and an exports folder that is
  // itself a link still matches its files.
  const fs::path dir = fs::canonical(exports_dir, ec);
  if (ec) return fail("导出目录不存在。");
  const fs::path file = fs::canonical(candidate, ec);
  if (ec) return fail("导出文件不存在或已被移动。");
  // Compared component by component, not as text: with the folder /data/exports, the file
  // /data/exports-old/a.zip shares the string prefix but differs at the third name, "exports"
  // against "exports-old".
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f)
    if (f == file.end() || *d != *f) return fail("只能打开导出目录中的 zip 文件。");
  // Reached when every folder component matched and nothing is left over, meaning the candidate
  // resolved to the exports folder itself, for example through a link named x.zip.
  if (f == file.end()) return fail("只能打开导出目录中的 zip 文件。");
  return file;
}

// Answers with the file name and size only; the client gives that name back to the download and
// reveal routes.
async::Task<ServerResponse> post_conversations_export(std::shared_ptr<WebServerState> state,
                                                      ServerRequest request, RouteInputs<NoInput, 1> in) {
  const std::string& raw = in.params[0];
  // The id is validated before any store or folder is consulted; the job below uses the raw text
  // only because this check passed.
  auto id = require_safe_id("conversationId", raw);
  if (!id) co_return api_json_response(*state, request.headers, tl::unexpected(id.error()));
  auto store = state->api ? require_store(*state->api)
                          : ApiResult<std::shared_ptr<storage::file_store::FileStore>>(
                                tl::unexpected(unprocessable_error("会话存储不可用")));
  if (!store) co_return api_json_response(*state, request.headers, tl::unexpected(store.error()));
  auto home = data_home_of(*state);
  if (!home)
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(unprocessable_error("会话存储不可用")));

  // Read once, before the job starts, so the log filter in the options and the owner record name
  // the same account even if the sign-in changes while the bundle is being written.
  const std::string account = co_await acting_account(state);
  exporting::ConversationExportOptions options{std::string(kProgramVersion), "linux", "x86_64"};
  // Its log excerpts hold the account's own lines and the machine's, never another account's.
  options.account = account == kSignedOutAccount ? std::string() : account;
  // Everything is captured by value: the job runs on another thread and holds its own share of the
  // store and its own copies of the path, id and account.
  auto work = [home = *home, store = *store, conversation = raw, options, account]() -> Result<json> {
    const fs::path dir = exporting::conversation_exports_dir(home);
    auto done = exporting::export_conversation_bundle(home, dir, *store, conversation, options);
    if (!done) return fail(done.error());
    // An archive nobody owns could be handed to no one: without its record it is not kept.
    if (Status recorded = record_export_owner(dir, done->file_name, ExportOwner{account, conversation}); !recorded) {
      // The removal's error code is ignored, so the answer carries the reason the record failed
      // and not a later cleanup failure.
      std::error_code ec;
      fs::remove(done->zip_path, ec);
      return fail(recorded.error());
    }
    // The full path stays here: the client names an archive by its file name alone.
    return json{{"fileName", done->file_name}, {"sizeBytes", done->size_bytes}};
  };
  CancelToken token;
  auto done = co_await async::run_blocking(std::move(work), token);
  ApiResult<json> answer = done ? ApiResult<json>(std::move(*done))
                                : ApiResult<json>(tl::unexpected(api_error_from_general_error(done.error())));
  co_return api_json_response(*state, request.headers, answer);
}

// Success is a file, not a JSON envelope, so failures are built here with the error's own HTTP
// status and the request id taken from the headers.
async::Task<ServerResponse> get_conversations_export_download(
    std::shared_ptr<WebServerState> state, ServerRequest request,
    RouteInputs<QueryOf<ConversationExportFileRequest>, 1> in) {
  const ConversationExportFileRequest& query = in.input;
  auto request_id = request_id_from_headers(request.headers);
  auto failed = [&](const ApiError& e) {
    return with_request_id(error_response(e.http_status(), *state, request.headers, ApiErrorBody::from(e)),
                           request_id);
  };
  auto path = owned_export_zip(*state, request.headers, in.params[0], query.file_name);
  if (!path) co_return failed(path.error());
  // The offered name is the one that passed the rule (the canonical path may differ only through links).
  auto offered = export_zip_file_name(query.file_name);
  std::optional<std::string> name = offered ? std::optional<std::string>(*offered) : std::nullopt;
  // The path and name are copied into the job, which reads the file off the request's thread.
  auto read = [file = *path, name] { return read_web_download_file(file, name); };
  auto got = co_await async::run_blocking(std::move(read));
  // Two results are nested: the outer one says whether the blocking job finished, the inner one is
  // the read's own answer. Both must be checked before the double dereference below.
  if (!got) co_return failed(api_error_from_join(got.error()));
  if (!*got) co_return failed(got->error());
  co_return file_download_response(*state, request.headers, std::move(**got));
}

// Applies the same ownership check as the download, then asks the file manager of the machine the
// server runs on to show the archive; success carries a null body.
async::Task<ServerResponse> post_conversations_export_reveal(
    std::shared_ptr<WebServerState> state, ServerRequest request,
    RouteInputs<BodyOf<ConversationExportFileRequest>, 1> in) {
  auto path = owned_export_zip(*state, request.headers, in.params[0], in.input.file_name);
  if (!path) co_return api_json_response(*state, request.headers, tl::unexpected(path.error()));
  // The path becomes an owned string inside the job, so it does not depend on the coroutine's
  // local result.
  auto reveal = [file = path->string()]() -> Result<json> {
    auto shown = server::skills::reveal_in_file_manager(file);
    if (!shown) return fail(shown.error().message());
    return json(nullptr);
  };
  auto done = co_await async::run_blocking(std::move(reveal));
  ApiResult<json> answer = done ? ApiResult<json>(std::move(*done))
                                : ApiResult<json>(tl::unexpected(api_error_from_general_error(done.error())));
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace tarvo::web_api
