/*
 * Reads marketplace requests into typed inputs, then serves the catalogue page, the package
 * preview and the install. The read_ functions run first and reject malformed numbers or missing
 * fields, so the handlers start from parsed values. The handlers call the marketplace client with
 * the signed-in account's keys and turn its failures into skill refusals. Work on the file system
 * after a download goes through run_blocking, which adds a second layer of failure to check before
 * the result itself.
 */
#include "web_api/skills/skill_routes.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/json_record.h"
#include "common/uuid.h"
#include "llm/gateway_auth.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/global_zip.h"
#include "plugin/skill/skill_folder_locator.h"
#include "plugin/skill/identity.h"
#include "runtime/tools/builtin/skill/marketplace_client.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/http/extractors.h"
#include "web_api/http/web_server_state.h"
#include "web_api/skills/skill_route_support.h"

namespace tarvo::web_api {

namespace {

namespace fs = std::filesystem;
namespace market = runtime::tools::builtin::skill;
using json = nlohmann::json;
using net::ServerRequest;
using net::ServerResponse;
using Answer = ApiResult<json>;

// Used only when the query leaves the member out, so a bare request asks for page 1 with 30
// entries.
constexpr std::uint32_t kDefaultPage = 1;
constexpr std::uint32_t kDefaultSize = 30;

// A decimal integer as a typed extractor reads it: an optional sign ("+" always, "-" for signed types).
template <class T>
std::optional<T> parse_integer(std::string_view text, std::string* reason = nullptr) {
  // std::from_chars does not accept a leading plus, so it is dropped here: "+7" reads as 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto say = [&](const char* why) {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (text.empty()) return say("cannot parse integer from empty string");
  T value{};
  // from_chars skips no white space and ignores the locale. It takes a minus only for signed
  // types, so "-1" read as a u32 ends as an invalid digit, not as a number that is too small.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range)
    return say(text.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type");
  // The whole text has to be consumed: "12x" parses 12 and stops at the x, so it is refused rather
  // than cut short.
  if (ec != std::errc() || end != text.data() + text.size()) return say("invalid digit found in string");
  return value;
}

// The type argument only feeds the message and is not checked against T, so callers must keep the
// two in step, as "i64" goes with std::int64_t.
template <class T>
tl::expected<T, Rejection> integer_path_param(const ServerRequest& request, const char* name, const char* type) {
  auto raw = path_param(request, name);
  if (!raw) return tl::unexpected(raw.error());
  auto value = parse_integer<T>(*raw);
  if (!value) return tl::unexpected(Rejection{400, "Invalid URL: Cannot parse `" + *raw + "` to a `" + type + "`"});
  return *value;
}

// The query's u32 member, or its default; a value that does not read is the query's rejection.
tl::expected<std::uint32_t, Rejection> u32_query(const json& query, const char* key, std::uint32_t otherwise) {
  auto it = query.find(key);
  // Only an absent or non-text member takes the default. A member that is present but empty goes
  // on to the parser and is rejected.
  if (it == query.end() || !it->is_string()) return otherwise;
  std::string reason;
  auto value = parse_integer<std::uint32_t>(it->get<std::string>(), &reason);
  // The key goes in front of the reason, so page=abc is reported as "page: invalid digit found in
  // string".
  if (!value) return tl::unexpected(extract_detail::query_failure(std::string(key) + ": " + reason));
  return *value;
}

// An empty text counts as present and is returned as such; only an absent or non-text member gives
// none.
std::optional<std::string> text_query(const json& query, const char* key) {
  auto it = query.find(key);
  if (it == query.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Status write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::error_code(errno, std::generic_category()).message());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a failed write, such as on a full disk, may show
  // only now; the stream is therefore tested after the close. EIO steps in when errno is 0, since
  // code 0 would be worded as success.
  out.close();
  if (!out) return fail(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  return {};
}

// Unpacks the package in a folder of its own under <data home>/tmp and reads its SKILL.md; the folder is
// removed again on every path.
Answer preview_package(fs::path data_home, std::string plugin_id, std::string bytes) {
  // The random part of the name keeps two previews of one package from unpacking into each other's
  // files.
  const fs::path work = data_home / "tmp" / ("marketplace-preview-" + new_uuid_v4_text());
  // The steps sit in a lambda so that each early return inside it still reaches the removal below.
  auto steps = [&]() -> Result<std::string> {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail(ec.message());
    const fs::path archive = work / "marketplace-skill-preview.zip";
    if (auto st = write_bytes(archive, bytes); !st) return fail(st.error());
    // The id becomes a folder name two steps further down, so it is checked before any path is
    // built from it. The emptiness test only protects front(); an empty id is left to
    // is_valid_skill_id.
    if ((!plugin_id.empty() && (plugin_id.front() == '_' || plugin_id.front() == '.')) ||
        !plugin::skill::is_valid_skill_id(plugin_id))
      return fail("Invalid plugin_id: " + plugin_id);
    // The folder carries the plugin id, and locate_skill_root gets the same id to find the skill's
    // root within it.
    const fs::path prepared = work / "unpacked" / "prepared" / plugin_id;
    if (auto st = plugin::skill::extract_global_skills_zip(archive, prepared); !st) return fail(st.error().message());
    auto root = plugin::skill::locate_skill_root(prepared, plugin_id);
    if (!root) return fail(root.error().message());
    auto text = plugin::skill::read_utf8_file(*root / "SKILL.md");
    if (!text) return fail(text.error().message());
    return std::move(*text);
  };
  auto text = steps();
  // A separate error code takes the outcome of the removal and is not looked at, so a failed
  // clean-up does not change the answer. The text is already in memory, so the folder is no longer
  // needed.
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!text) return skill_refusal(text.error().message());
  return json{{"rawContent", std::move(*text)}};
}

}  // namespace

// The members are read in order and the first bad one decides the rejection. Category and search
// stay unset when absent, which is distinct from being empty.
tl::expected<MarketplacePage, Rejection> read_marketplace_page(const ServerRequest& request) {
  auto query = query_object(request);
  if (!query) return tl::unexpected(query.error());
  auto page = u32_query(*query, "page", kDefaultPage);
  if (!page) return tl::unexpected(page.error());
  auto size = u32_query(*query, "size", kDefaultSize);
  if (!size) return tl::unexpected(size.error());
  return MarketplacePage{*page, *size, text_query(*query, "category"), text_query(*query, "search")};
}

// The path is read before the query, so a bad package id is reported even when pluginId is missing
// too. Unlike the page members, pluginId has no default.
tl::expected<MarketplacePreview, Rejection> read_marketplace_preview(const ServerRequest& request) {
  auto package_id = integer_path_param<std::int64_t>(request, "package_id", "i64");
  if (!package_id) return tl::unexpected(package_id.error());
  auto query = query_object(request);
  if (!query) return tl::unexpected(query.error());
  std::optional<std::string> plugin_id = text_query(*query, "pluginId");
  if (!plugin_id) return tl::unexpected(extract_detail::query_failure("missing field `pluginId`"));
  return MarketplacePreview{*package_id, std::move(*plugin_id)};
}

// The id is read as unsigned, so a negative one already fails here as a bad path, while values
// above the signed range pass and are turned away by the install handler.
tl::expected<MarketplaceInstall, Rejection> read_marketplace_install(const ServerRequest& request) {
  auto package_id = integer_path_param<std::uint64_t>(request, "package_id", "u64");
  if (!package_id) return tl::unexpected(package_id.error());
  auto body = json_body<MarketplaceSkillRequest>(request);
  if (!body) return tl::unexpected(body.error());
  return MarketplaceInstall{*package_id, std::move(*body)};
}

namespace {

// The page's own request (it named the account signed in): that account's keys.
std::shared_ptr<llm::SessionKeySource> signed_in_keys(const WebApiState& api) {
  const auto& auth = core(api).boot.auth;
  // Without an auth manager the marketplace client is handed a null key source, and how to proceed
  // is left to it.
  return auth ? llm::auth_session_keys(auth) : nullptr;
}

}  // namespace

// The filters can be moved out because the coroutine owns its inputs. Page and size in the answer
// come from the fetched result, not from the request.
async::Task<ServerResponse> get_skills_marketplace(std::shared_ptr<WebServerState> state,
                                                   ServerRequest request,
                                                   RouteInputs<MarketplacePageOf, 0> in) {
  MarketplacePage& page = in.input;
  auto fetched = co_await market::fetch_marketplace_skills(signed_in_keys(*state->api), page.page, page.size,
                                                           std::move(page.category), std::move(page.search));
  if (!fetched) co_return skill_answer(*state, request, skill_refusal(fetched.error().message()));
  // Starting from an explicit array makes a page without entries encode as [] instead of null.
  json items = json::array();
  for (const auto& item : fetched->items) items.push_back(json(tarvo::encode(item)));
  json body = json::object();
  body["items"] = std::move(items);
  body["page"] = fetched->page;
  body["size"] = fetched->size;
  body["total"] = fetched->total;
  co_return skill_answer(*state, request, body);
}

async::Task<ServerResponse> get_skills_marketplace_preview(std::shared_ptr<WebServerState> state,
                                                           ServerRequest request,
                                                           RouteInputs<MarketplacePreviewOf, 0> in) {
  std::shared_ptr<WebApiState> api = state->api;
  auto package = co_await market::download_marketplace_package(signed_in_keys(*api), in.input.package_id);
  if (!package) co_return skill_answer(*state, request, skill_refusal(package.error().message()));
  // The job owns the home path, the id and the archive bytes, so it does not depend on this
  // coroutine's locals; it is mutable so that it can move them on without copying the archive.
  auto work = [home = skill_data_home(*api), id = std::move(in.input.plugin_id),
               bytes = std::move(package->bytes)]() mutable {
    return preview_package(std::move(home), std::move(id), std::move(bytes));
  };
  auto joined = co_await async::run_blocking(std::move(work));
  // A failure of the blocking job itself is answered here; a refusal from preview_package sits
  // inside the joined value and is passed on below.
  if (!joined) co_return skill_answer(*state, request, tl::unexpected(api_error_from_join(joined.error())));
  co_return skill_answer(*state, request, *joined);
}

async::Task<ServerResponse> post_skills_marketplace_install(std::shared_ptr<WebServerState> state,
                                                            ServerRequest request,
                                                            RouteInputs<MarketplaceInstallOf, 0> in) {
  std::shared_ptr<WebApiState> api = state->api;
  // Ids from 2^63, 9223372036854775808, upwards fit this type but not the client's. The check that
  // follows lets the later cast to std::int64_t keep the value.
  const std::uint64_t package_id = in.input.package_id;
  // The signed 64-bit range is what the download takes.
  if (package_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    co_return skill_answer(*state, request, skill_refusal("缺少或无效的 packageId 参数"));
  // Asked before the download, so a request without user paths ends here and installs nothing.
  auto paths = core(*api).user_storage->require_paths();
  if (!paths)
    co_return skill_answer(*state, request, tl::unexpected(api_error_from_general_error(paths.error())));

  const std::string plugin_id = in.input.body.plugin_id;
  fs::path skills_dir = paths->user_root / "skills";
  fs::path work_dir = skill_data_home(*api) / "tmp";
  auto installed =
      co_await market::install_marketplace_skill(plugin_id, skills_dir, std::move(work_dir),
                                                 signed_in_keys(*api), static_cast<std::int64_t>(package_id));
  if (!installed) co_return skill_answer(*state, request, skill_refusal(installed.error().message()));

  // Can only run after the install, because it resolves the folder that the install is expected to
  // have filled. Everything is captured by value, so the job keeps the application state alive by
  // itself.
  auto enable = [api, folder = skills_dir / plugin_id, plugin_id]() -> ApiResult<void> {
    auto id = plugin::skill::canonicalize_skill_dir(folder);
    if (!id) return tl::unexpected(unprocessable_error(id.error().message()));
    return refresh_skill_enablement(*api, *id, plugin_id);
  };
  auto enabled = co_await async::run_blocking(std::move(enable));
  if (!enabled) co_return skill_answer(*state, request, tl::unexpected(api_error_from_join(enabled.error())));
  // The job ran but enabling the skill failed; its own error is passed on unchanged, unlike the
  // join failure above.
  if (!*enabled) co_return skill_answer(*state, request, tl::unexpected(enabled->error()));
  co_return skill_answer(*state, request, json(*installed));
}

}  // namespace tarvo::web_api
