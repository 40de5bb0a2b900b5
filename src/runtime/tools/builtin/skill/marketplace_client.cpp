#include "runtime/tools/builtin/skill/marketplace_client.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/percent_coding.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "plugin/skill/global_zip.h"
#include "plugin/skill/identity.h"
#include "plugin/skill/skill_folder_locator.h"
#include "plugin/skill/skill_stage.h"

namespace tarvo::runtime::tools::builtin::skill {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "app_lib::plugin::skill::marketplace";
constexpr auto kListTimeout = std::chrono::seconds(15);
constexpr auto kPackageTimeout = std::chrono::seconds(120);

// A figure of the envelope: a JSON integer within i64, else the default.
std::int64_t figure(const json& object, const char* key, std::int64_t otherwise) {
  auto it = object.find(key);
  if (it == object.end()) return otherwise;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return otherwise;
}

std::string tenant_base() { return auth::resolve_cloud_base_urls(is_beta_version()).tenant; }

// The first of the keys (at the top, then under "data") that holds a string.
const json* first_string(const json& body, std::initializer_list<const char*> keys) {
  const json* data = body.contains("data") && body["data"].is_object() ? &body["data"] : nullptr;
  for (const json* scope : {&body, data}) {
    if (!scope) continue;
    for (const char* key : keys) {
      auto it = scope->find(key);
      if (it != scope->end() && it->is_string()) return &*it;
    }
  }
  return nullptr;
}

std::optional<json> package_meta(const json& body) {
  json meta = json::object();
  bool any = false;
  if (const json* category = first_string(body, {"category"})) {
    std::string trimmed(unicode::trim(category->get<std::string>()));
    if (!trimmed.empty()) {
      meta["category"] = trimmed;
      any = true;
    }
  }
  // The first present key decides, a null included.
  const json* data = body.contains("data") && body["data"].is_object() ? &body["data"] : nullptr;
  for (const json* scope : {&body, data}) {
    if (!scope) continue;
    const json* found = nullptr;
    for (const char* key : {"displayI18n", "display_i18n"}) {
      if (auto it = scope->find(key); it != scope->end()) {
        found = &*it;
        break;
      }
    }
    if (!found) continue;
    if (!found->is_null()) {
      meta["displayI18n"] = *found;
      any = true;
    }
    break;
  }
  if (!any) return std::nullopt;
  return meta;
}

// Unpacking and moving into place: blocking file work.
Result<std::string> install_package(const std::string& plugin_id, const fs::path& skills_dir,
                                    const fs::path& work_dir, const MarketplacePackage& package) {
  const fs::path temp = work_dir / ("marketplace-skill-" + new_uuid_v4_text());
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return fail(ec.message());
  const fs::path archive = temp / "marketplace-skill.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(package.bytes.data(), static_cast<std::streamsize>(package.bytes.size()));
    out.close();
    if (!out) {
      const std::string text = std::error_code(errno, std::generic_category()).message();
      fs::remove_all(temp, ec);
      return fail(text);
    }
  }
  auto steps = [&]() -> Status {
    if (!plugin::skill::is_valid_skill_id(plugin_id)) return fail("Invalid plugin_id: " + plugin_id);
    std::error_code mk;
    fs::create_directories(skills_dir, mk);
    if (mk) return fail(mk.message());
    const fs::path prepared = temp / "unpacked" / "prepared" / plugin_id;
    if (auto st = plugin::skill::extract_global_skills_zip(archive, prepared); !st) return fail(st.error().message());
    auto root = plugin::skill::locate_skill_root(prepared, plugin_id);
    if (!root) return fail(root.error().message());
    if (auto st = plugin::skill::stage_skill_directory(*root, skills_dir, plugin_id); !st)
      return fail(st.error().message());
    return {};
  };
  Status done = steps();
  fs::remove_all(temp, ec);
  if (!done) return fail(done.error());
  if (package.meta) {
    const fs::path installed = skills_dir / plugin_id;
    std::ofstream out(installed / ".zuvon-meta.json", std::ios::binary | std::ios::trunc);
    const int open_errno = out ? 0 : errno;
    out << package.meta->dump();
    out.close();
    if (!out)
      TLOG_WARN(kTarget, "Marketplace: write .zuvon-meta.json for '{}' failed: {}", installed.string(),
                std::error_code(open_errno ? open_errno : EIO, std::generic_category()).message());
  }
  return "Installed '" + plugin_id + "'";
}

}  // namespace

std::string percent_encode_query_value(std::string_view text) { return percent_encode(text); }

Result<MarketplaceSkillPage> read_marketplace_page(std::string_view body, std::int64_t page, std::int64_t size) {
  auto parsed = parse_json(body);
  if (!parsed) return fail(parsed.error().full_text());
  if (!parsed->is_object() || !parsed->contains("data")) return fail("No data in marketplace response");
  const json& data = (*parsed)["data"];
  MarketplaceSkillPage out;
  out.page = page;
  out.size = size;
  json items = json::array();
  if (data.is_array()) {
    items = data;
    out.total = figure(*parsed, "total", static_cast<std::int64_t>(data.size()));
    out.page = figure(*parsed, "page", page);
    out.size = figure(*parsed, "size", size);
  } else if (data.is_object()) {
    if (auto it = data.find("items"); it != data.end() && it->is_array()) items = *it;
    out.total = figure(data, "total", 0);
    out.page = figure(data, "page", page);
    out.size = figure(data, "size", size);
  }
  auto decoded = tarvo::decode<std::vector<MarketplaceSkillItem>>(items);
  if (!decoded) return fail("Failed to parse marketplace items: " + decoded.error().full_text());
  // A nameless entry goes by its plugin id.
  for (auto& item : *decoded)
    if (unicode::trim(item.name).empty()) item.name = item.plugin_id;
  out.items = std::move(*decoded);
  return out;
}

async::Task<Result<MarketplaceSkillPage>> fetch_marketplace_skills(std::shared_ptr<llm::SessionKeySource> auth,
                                                                   std::uint32_t page, std::uint32_t size,
                                                                   std::optional<std::string> category,
                                                                   std::optional<std::string> search) {
  if (!auth) co_return fail("未登录，无法访问技能市场");
  auto key = co_await auth->get_session_key();
  if (!key) co_return fail(key.error().full_text());
  std::string url = tenant_base() + "/v1/skill-packages?page=" + std::to_string(page) +
                    "&size=" + std::to_string(size);
  if (category && !category->empty()) url += "&category=" + percent_encode_query_value(*category);
  if (search && !search->empty()) url += "&search=" + percent_encode_query_value(*search);
  auto request = net::HttpRequest::get(std::move(url));
  request.bearer(*key);
  request.with_timeout(kListTimeout);
  // The key lives only in the request from here on; no text below quotes the request.
  key->clear();
  // Named, not a temporary inside the co_await: g++ 12 frees such temporaries twice.
  net::HttpClient client;
  auto answer = co_await net::async_send(client, std::move(request));
  if (!answer) co_return fail("Network error: " + answer.error().full_text());
  if (!answer->is_success()) co_return fail("API error (" + answer->status_text() + "): " + answer->text());
  co_return read_marketplace_page(answer->body, page, size);
}

async::Task<Result<MarketplacePackage>> download_marketplace_package(std::shared_ptr<llm::SessionKeySource> auth,
                                                                     std::int64_t package_id) {
  if (!auth) co_return fail("未登录，无法访问技能市场");
  auto key = co_await auth->get_session_key();
  if (!key) co_return fail(key.error().full_text());
  net::HttpClient client;
  auto link_request =
      net::HttpRequest::post(tenant_base() + "/v1/skill-packages/" + std::to_string(package_id) + "/download");
  link_request.bearer(*key);
  link_request.with_timeout(kListTimeout);
  key->clear();
  auto link = co_await net::async_send(client, std::move(link_request));
  if (!link) co_return fail("Network error: " + link.error().full_text());
  if (!link->is_success()) co_return fail("Download API error: " + link->text());
  auto body = parse_json(link->body);
  if (!body) co_return fail(body.error().full_text());
  const json* url = body->is_object() ? first_string(*body, {"package_url", "url"}) : nullptr;
  if (!url) co_return fail("No package_url in response");
  MarketplacePackage package;
  package.meta = package_meta(*body);
  auto get = net::HttpRequest::get(url->get<std::string>());
  get.with_timeout(kPackageTimeout);
  auto archive = co_await net::async_send(client, std::move(get));
  if (!archive) co_return fail("Download error: " + archive.error().full_text());
  if (!archive->is_success()) co_return fail("Failed to download package: HTTP " + archive->status_text());
  package.bytes = std::move(archive->body);
  co_return package;
}

async::Task<Result<std::string>> install_marketplace_skill(std::string plugin_id, fs::path skills_dir,
                                                           fs::path work_dir,
                                                           std::shared_ptr<llm::SessionKeySource> auth,
                                                           std::int64_t package_id) {
  auto package = co_await download_marketplace_package(std::move(auth), package_id);
  if (!package) co_return fail(package.error());
  auto work = [plugin_id = std::move(plugin_id), skills_dir = std::move(skills_dir),
               work_dir = std::move(work_dir), package = std::move(*package)] {
    return install_package(plugin_id, skills_dir, work_dir, package);
  };
  co_return co_await async::run_blocking(std::move(work));
}

async::Task<Result<MarketplaceSkillPage>> CloudMarketplaceClient::fetch_skills(
    std::uint32_t page, std::uint32_t size, std::optional<std::string> category,
    std::optional<std::string> search) {
  return fetch_marketplace_skills(auth_, page, size, std::move(category), std::move(search));
}

async::Task<Result<std::string>> CloudMarketplaceClient::install_skill(std::string plugin_id, fs::path skills_dir,
                                                                       fs::path work_dir,
                                                                       std::int64_t package_id) {
  return install_marketplace_skill(std::move(plugin_id), std::move(skills_dir), std::move(work_dir), auth_,
                                   package_id);
}

}  // namespace tarvo::runtime::tools::builtin::skill
