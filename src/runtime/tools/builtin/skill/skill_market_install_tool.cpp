/*
 * Installs one marketplace package and makes it usable within the same call. The request is parsed
 * first, then the index is checked for a skill of that name, which ends the call before a
 * download. After a download the two skill roots are rescanned, the new index entries are swapped
 * in, and the plugin id must resolve to a skill id before the enablement step runs. Index lookups
 * and replacement hold the registry's mutex inside blocking work; no lock is held across a
 * co_await.
 */
#include "runtime/tools/builtin/skill/skill_market_install_tool.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "runtime/tools/builtin/skill/skill_market_search_tool.h"

namespace tarvo::runtime::tools::builtin::skill {

namespace {

using nlohmann::json;

constexpr std::string_view kNotInstallerSentence =
    "本工具不是 GitHub、URL 或本地目录安装器，不要用它把未经审查的外部仓库、压缩包或用户代码放进会被自动加载的目录"
    "（`~/skills`、`.agents/skills`、工作区 `skills/`）。";
constexpr std::string_view kAfterSentence = "不是运行时 skill_id。";

// A key that is present wins even when its value is null: {"packageId": null, "package_id": 5}
// yields the null, which the caller then refuses. The returned pointer refers into input and is
// valid only while input lives.
const json* member_or_alias(const json& input, const char* key, const char* alias) {
  if (auto it = input.find(key); it != input.end()) return &*it;
  if (auto it = input.find(alias); it != input.end()) return &*it;
  return nullptr;
}

ToolResult install_result(const json& value) {
  return tool_result_ok(std::string(kSkillMarketInstallToolName), market_result_text(value), value);
}

// Holds copies of what the index says, so it stays usable after the lock is released.
struct Installed {
  std::string skill_id;
  bool enabled = true;
};

}  // namespace

tl::expected<MarketInstallInput, ToolError> read_market_install_input(const json& input) {
  const auto missing_package = tl::unexpected(execution_failed("Missing required field: packageId"));
  if (!input.is_object()) return missing_package;
  MarketInstallInput out;
  const json* package = member_or_alias(input, "packageId", "package_id");
  if (!package) return missing_package;
  // An integer of the signed 64-bit range; the reader keeps non-negative numbers unsigned.
  if (package->is_number_unsigned()) {
    const auto value = package->get<std::uint64_t>();
    // The cast below would turn 9223372036854775808, one above INT64_MAX, into a negative id, so
    // such values are refused as missing.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return missing_package;
    out.package_id = static_cast<std::int64_t>(value);
  } else if (package->is_number_integer()) {
    // Negative integers from parsed JSON take this branch and are accepted unchanged; 5.0 and "5"
    // fall to the error below.
    out.package_id = package->get<std::int64_t>();
  } else {
    return missing_package;
  }
  const json* plugin = member_or_alias(input, "pluginId", "plugin_id");
  if (plugin && plugin->is_string()) out.plugin_id = std::string(unicode::trim(plugin->get_ref<const std::string&>()));
  // An absent key, a non-string value and a blank string all leave the id empty and give this one
  // error.
  if (out.plugin_id.empty()) return tl::unexpected(execution_failed("Missing required field: pluginId"));
  return out;
}

SkillMarketInstallTool::SkillMarketInstallTool(MarketInstallRoots roots, std::shared_ptr<MarketplaceClient> marketplace,
                                               plugin::skill::SharedSkillRegistry registry,
                                               std::shared_ptr<const plugin::skill::SkillEnablementStore> user_storage)
    : roots_(std::move(roots)),
      marketplace_(std::move(marketplace)),
      registry_(std::move(registry)),
      user_storage_(std::move(user_storage)) {}

async::Task<ToolCatalogEntryMeta> SkillMarketInstallTool::catalog_entry() const {
  ToolCatalogEntryMeta entry;
  if (auto found = lookup_catalog_tool_meta(kSkillMarketInstallToolName)) {
    entry = std::move(*found);
  } else {
    entry = new_catalog_tool_entry(kSkillMarketInstallToolName, "");
    entry.capabilities = {std::string(kNetworkCapability)};
    entry.result_size_limit = 4000;
    entry.default_timeout_secs = 180;
    entry.destructive = 1;
    entry.tool_group = 3;
  }
  // The tool's own text also says what it is not.
  if (auto at = entry.description.find(kAfterSentence); at != std::string::npos) {
    // Placed right behind the clause, so whatever follows it in the description is kept after the
    // new sentence.
    entry.description.insert(at + kAfterSentence.size(), kNotInstallerSentence);
  } else {
    entry.description += kNotInstallerSentence;
  }
  co_return entry;
}

async::Task<ToolCallResult> SkillMarketInstallTool::call(json input, ToolExecutionContext context) const {
  (void)context;
  auto read = read_market_install_input(input);
  if (!read) co_return tl::unexpected(read.error());
  const MarketInstallInput request = std::move(*read);
  auto registry = registry_;
  auto user_storage = user_storage_;
  auto marketplace = marketplace_;
  const MarketInstallRoots roots = roots_;
  if (!registry || !marketplace) co_return tl::unexpected(execution_failed("skill marketplace unavailable"));

  // The disabled ids are read against the index, so the mutex is held for that too. The first
  // guard ends with its if block, before the second takes the same mutex. Without user storage the
  // set stays empty and a skill that is found counts as enabled.
  auto check = [registry, user_storage, plugin_id = request.plugin_id]() -> std::optional<Installed> {
    std::set<std::string> disabled;
    if (user_storage) {
      std::lock_guard lock(registry->mutex);
      disabled = plugin::skill::load_disabled_skill_ids(*user_storage, registry->index);
    }
    std::lock_guard lock(registry->mutex);
    const plugin::skill::LoadedSkill* found = find_skill_by_name(registry->index, plugin_id);
    if (!found) return std::nullopt;
    return Installed{found->id, !disabled.contains(found->id)};
  };
  auto existing = co_await async::run_blocking(std::move(check));
  if (!existing) co_return tl::unexpected(execution_failed(existing.error().full_text()));
  // The outer layer is the worker's outcome, the inner one the optional skill; an empty optional
  // means the name is free and the install goes on.
  if (*existing) {
    const Installed& installed = **existing;
    json out{{"installed", false},         {"alreadyInstalled", true}, {"enabled", installed.enabled},
             {"pluginId", request.plugin_id}, {"skillId", installed.skill_id}, {"refreshed", false}};
    if (!installed.enabled) {
      out["blockedReason"] = "disabled_by_user";
      out["message"] = std::string(kInstalledDisabledMessage);
    }
    co_return install_result(out);
  }

  auto done = co_await marketplace->install_skill(request.plugin_id, roots.user_skills.folder, roots.temp_dir,
                                                  request.package_id);
  if (!done) co_return tl::unexpected(execution_failed(done.error().full_text()));

  // The index now holds exactly what the two roots hold.
  auto rescan = [registry, roots, plugin_id = request.plugin_id]() -> Result<std::optional<std::string>> {
    // Scanned before the mutex is taken, so other users of the index do not wait for the disk. If
    // the scan fails, the old index stays in place although the package is already in the folder.
    auto scanned = plugin::skill::scan_skill_dir({roots.user_skills, roots.shared_skills});
    if (!scanned) return fail("load_skill_roots failed: " + scanned.error().full_text());
    {
      std::lock_guard lock(registry->mutex);
      replace_skill_index_entries(*registry, std::move(*scanned));
    }
    std::lock_guard lock(registry->mutex);
    return plugin::skill::resolve_skill_id_by_name(registry->index, plugin_id);
  };
  auto resolved = co_await async::run_blocking(std::move(rescan));
  if (!resolved) co_return tl::unexpected(execution_failed(resolved.error().full_text()));
  // When the plugin id resolves to no skill in the new index, the call ends with an error while
  // the installed files stay in the user's folder.
  if (!*resolved)
    co_return tl::unexpected(
        execution_failed("Installed skill '" + request.plugin_id + "' was not found after registry refresh"));
  const std::string skill_id = **resolved;

  // Runs last because it needs the resolved id. A failure here is reported as an error without
  // undoing the install or the new index.
  if (user_storage) {
    auto enable = [user_storage, skill_id, plugin_id = request.plugin_id] {
      return refresh_skill_enablement(*user_storage, skill_id, plugin_id);
    };
    auto enabled = co_await async::run_blocking(std::move(enable));
    if (!enabled) co_return tl::unexpected(execution_failed(enabled.error().full_text()));
  }
  co_return install_result(json{{"installed", true},
                                {"pluginId", request.plugin_id},
                                {"skillId", skill_id},
                                {"refreshed", true},
                                {"message", "Installed '" + request.plugin_id + "'"},
                                {"nextAction", "Call Skill with skill_id=" + skill_id +
                                                   " before using the new capability."}});
}

}  // namespace tarvo::runtime::tools::builtin::skill
