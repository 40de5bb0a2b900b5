#pragma once
// What the skill tools use of the rest of the system, as small interfaces the host plugs in: the
// registry refresher (the chat runtime host owns the real one) and the cloud marketplace (the loopback
// fixture or the maker's cloud); and the few index operations the tools share.
//
// The skill index itself is plugin::skill::SkillRegistry: one std::mutex over the skills and their loaded
// bodies. Every operation here that takes a SkillIndex expects the caller to hold that lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "plugin/skill/enablement.h"
#include "plugin/skill/registry.h"

namespace tarvo::runtime::tools::builtin::skill {

// Scans the user's skill folders again and re-registers the skills found. Blocking (it reads the disk):
// the tools call it off the I/O threads. The error is one text: "load_skill_roots failed: ..." or
// "registry lock poisoned: ...".
class SkillRegistryRefresher {
 public:
  virtual ~SkillRegistryRefresher() = default;
  virtual Status refresh() = 0;
};

// One package of the marketplace's catalogue.
struct MarketplaceSkillItem {
  std::int64_t id = 0;
  std::string plugin_id;
  std::string name;
  std::string description;
  std::string category;
  std::string icon;
  std::string version;
  std::string scope;
  std::string status;
  std::int64_t downloads = 0;
  bool featured = false;
  std::int64_t package_size = 0;
  std::string tenant_name;
  std::string created_at;

  bool operator==(const MarketplaceSkillItem&) const = default;

  // The catalogue's wire form: camelCase keys, the snake_case spellings accepted too.
  static auto json_record() {
    using tarvo::field;
    using S = MarketplaceSkillItem;
    return tarvo::record("MarketplaceSkillItem", field("id", &S::id),
                         field("pluginId", &S::plugin_id).alias("plugin_id"),
                         field("name", &S::name).or_default(),
                         field("description", &S::description).or_default(),
                         field("category", &S::category).or_default(), field("icon", &S::icon).or_default(),
                         field("version", &S::version).or_default(), field("scope", &S::scope).or_default(),
                         field("status", &S::status).or_default(),
                         field("downloads", &S::downloads).or_default(),
                         field("featured", &S::featured).or_default(),
                         field("packageSize", &S::package_size).alias("package_size").or_default(),
                         field("tenantName", &S::tenant_name).alias("tenant_name").or_default(),
                         field("createdAt", &S::created_at).alias("created_at").or_default());
  }
};

struct MarketplaceSkillPage {
  std::vector<MarketplaceSkillItem> items;
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t size = 0;
};

// The cloud marketplace as the tools reach it. Errors are single texts (Error::message()).
class MarketplaceClient {
 public:
  virtual ~MarketplaceClient() = default;
  virtual async::Task<Result<MarketplaceSkillPage>> fetch_skills(std::uint32_t page, std::uint32_t size,
                                                                 std::optional<std::string> category,
                                                                 std::optional<std::string> search) = 0;
  // Downloads the package, unpacks it under `work_dir` and moves it into `skills_dir`/`plugin_id`.
  // Success: "Installed '<plugin_id>'".
  virtual async::Task<Result<std::string>> install_skill(std::string plugin_id,
                                                         std::filesystem::path skills_dir,
                                                         std::filesystem::path work_dir,
                                                         std::int64_t package_id) = 0;
};

// The scopes whose skills the user can switch off (user, tenant, global).
bool is_switchable_scope(plugin::skill::SkillScope scope);

// The index's skill whose package name (its folder name) resolves by resolve_skill_id_by_name.
const plugin::skill::LoadedSkill* find_skill_by_name(const plugin::skill::SkillIndex& index,
                                                     std::string_view name);

// The name a skill shows: the front matter's name, else the package name.
std::string skill_name(const plugin::skill::LoadedSkill& skill);
// The front matter's label when it has one, else skill_name.
std::string skill_display_name(const plugin::skill::LoadedSkill& skill);

// Puts exactly `entries` into the registry (a later entry of the same id wins) and forgets every loaded
// body. The caller holds the registry's lock.
void replace_skill_index_entries(plugin::skill::SkillRegistry& registry, plugin::skill::SkillIndex entries);

// The disabled set with `skill_id` and `package_name` taken out, written back when that changed. A stored
// file that cannot be read or parsed fails the call and is left as it is (nothing is re-enabled by
// overwriting a list it could not read).
Result<std::set<std::string>> refresh_skill_enablement(const plugin::skill::SkillEnablementStore& store,
                                                       const std::string& skill_id,
                                                       const std::string& package_name);

}  // namespace tarvo::runtime::tools::builtin::skill
