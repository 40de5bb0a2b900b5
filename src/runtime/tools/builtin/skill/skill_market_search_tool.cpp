/*
 * Matches a task against installed and marketplace skills and answers with a status word and a
 * candidate list. A call first scans the stored messages for a find-skills load, then copies the
 * installed state into a snapshot and works from that copy without further locking. Disabled local
 * skills are ranked before the catalogue is fetched, so a strong match there ends the call early.
 * The fetched page goes through the same ranking, is checked against the snapshot's names and is
 * cut down to a short list. The install tool shares market_result_text for its own results.
 */
#include "runtime/tools/builtin/skill/skill_market_search_tool.h"

#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/unicode.h"
#include "plugin/skill/frontmatter.h"
#include "runtime/tools/builtin/skill/market_rank.h"

namespace tarvo::runtime::tools::builtin::skill {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugin::skill::LoadedSkill;

// Lowest score at which a disabled skill is reported as the answer; the same bound as "high" in
// confidence_band.
constexpr std::int64_t kInstalledThreshold = 70;
// Lowest score for a candidate to be listed, and for an enabled installed skill to count as
// already covering the task.
constexpr std::int64_t kListingFloor = 10;
constexpr std::size_t kSnippetChars = 120;
constexpr std::string_view kCatalogOnlyClause = "不要把短包名 `find-skills` 直接作为 skill_id。";

// A tool-call object of a stored message that loads find-skills.
bool is_find_skills_call(const json& call) {
  if (!call.is_object()) return false;
  auto name = call.find("name");
  if (name == call.end() || !name->is_string() || name->get_ref<const std::string&>() != "Skill") return false;
  auto arguments = call.find("arguments");
  if (arguments == call.end() || !arguments->is_object()) return false;
  auto id = arguments->find("skill_id");
  // The alias is tried only when skill_id is absent, so {"skill_id": 7, "skillId":
  // "a/find-skills"} does not count.
  if (id == arguments->end()) id = arguments->find("skillId");
  if (id == arguments->end() || !id->is_string()) return false;
  return names_find_skills(id->get_ref<const std::string&>());
}

bool line_has_find_skills_call(std::string_view line) {
  // Only the part before the first tab is parsed. Valid JSON escapes tabs inside strings, so the
  // cut cannot fall within a string value.
  if (auto tab = line.find('\t'); tab != std::string_view::npos) line = line.substr(0, tab);
  line = unicode::trim(line);
  if (line.empty()) return false;
  // A line that does not parse counts as holding no call, and the scan of the file goes on with
  // the next one.
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return false;
  auto calls = parsed->find("toolCalls");
  if (calls == parsed->end() || !calls->is_array()) return false;
  for (const auto& call : *calls) {
    if (is_find_skills_call(call)) return true;
  }
  return false;
}

json candidate_json(const RankedCandidate& c) {
  return json{{"packageId", c.item.id},
              {"pluginId", c.item.plugin_id},
              {"name", c.item.name},
              {"descriptionSnippet", unicode::first_scalars(c.item.description, kSnippetChars)},
              {"category", c.item.category},
              {"score", c.score},
              {"confidence", std::string(confidence_band(c.score))},
              {"reasons", c.reasons}};
}

// The empty candidates array is set here so that answers which list nothing still carry the field.
json base_result(std::string_view status, const std::string& task) {
  return json{{"status", std::string(status)}, {"task", task}, {"candidates", json::array()}};
}

// The id goes out under two keys with the same value. Only "installed_disabled" gets a message;
// "already_installed" has none.
json installed_result(std::string_view status, const std::string& task, const std::string& skill_id) {
  json out = base_result(status, task);
  out["installedSkillId"] = skill_id;
  out["skillId"] = skill_id;
  if (status == "installed_disabled") out["message"] = std::string(kInstalledDisabledMessage);
  return out;
}

ToolResult search_result(const json& value) {
  return tool_result_ok(std::string(kSkillMarketSearchToolName), market_result_text(value), value);
}

// What one call sees of the installed skills, from three short lock sections.
struct InstalledSnapshot {
  std::set<std::string> disabled;
  std::vector<LoadedSkill> entries;                            // by id, ascending
  std::map<std::string, std::pair<std::string, bool>> names;  // package name -> (id, enabled)
  std::set<std::string> disabled_names;
};

// Each section takes the mutex anew, so the index may change in between. The entries are copied
// because references into the index would not be protected once the lock is released.
InstalledSnapshot take_snapshot(const plugin::skill::SkillRegistry& registry,
                                const plugin::skill::SkillEnablementStore* user_storage) {
  InstalledSnapshot s;
  if (user_storage) {
    std::lock_guard lock(registry.mutex);
    s.disabled = plugin::skill::load_disabled_skill_ids(*user_storage, registry.index);
  }
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& id : plugin::skill::sorted_skill_ids(registry.index)) s.entries.push_back(registry.index.at(id));
  }
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& entry : s.entries) {
      // Entries sharing a name are resolved once, and find_skill_by_name decides which of them the
      // name stands for. If the name no longer resolves, it is left out of the map.
      if (s.names.contains(entry.name)) continue;
      if (const LoadedSkill* resolved = find_skill_by_name(registry.index, entry.name))
        s.names.emplace(entry.name, std::make_pair(resolved->id, !s.disabled.contains(resolved->id)));
    }
  }
  for (const auto& [name, value] : s.names) {
    if (!value.second) s.disabled_names.insert(name);
  }
  return s;
}

}  // namespace

bool find_skills_available(const plugin::skill::SharedSkillRegistry& skill_index,
                           const std::shared_ptr<const plugin::skill::SkillEnablementStore>& user_storage) {
  if (!skill_index) return false;
  // The index's lock is held while the disabled set is read from disk, so the set matches the index.
  std::lock_guard lock(skill_index->mutex);
  std::set<std::string> disabled;
  if (user_storage) disabled = plugin::skill::load_disabled_skill_ids(*user_storage, skill_index->index);
  std::optional<std::string> id =
      plugin::skill::resolve_skill_id_by_name(skill_index->index, kFindSkillsName);
  if (!id) return false;
  auto found = skill_index->index.find(*id);
  if (found == skill_index->index.end()) return false;
  // A disabled id counts only in a scope the user can switch; in another scope the skill stays
  // available even when its id is in the set.
  return !(disabled.contains(found->first) && is_switchable_scope(found->second.scope));
}

// Both separators count on every platform: "C:\skills\find-skills" matches. "a/find-skills/" does
// not, since the piece after the last slash is empty, and neither does "my-find-skills".
bool names_find_skills(std::string_view skill_id) {
  const std::size_t cut = skill_id.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? skill_id : skill_id.substr(cut + 1);
  return last == kFindSkillsName;
}

bool find_skills_loaded(const std::optional<fs::path>& conversation_dir) {
  // Without a directory there is nothing to check, so the search is let through, as it is for an
  // unreadable file.
  if (!conversation_dir) return true;
  auto text = plugin::skill::read_file_bytes(*conversation_dir / "messages.jsonl");
  if (!text) return true;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // On a last line without a newline, end is npos and substr takes all that is left; the loop
    // then breaks below.
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_has_find_skills_call(line)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

tl::expected<MarketSearchInput, ToolError> read_market_search_input(const json& input) {
  MarketSearchInput out;
  if (input.is_object()) {
    if (auto it = input.find("task"); it != input.end() && it->is_string())
      out.task = std::string(unicode::trim(it->get_ref<const std::string&>()));
  }
  // Input that is not an object also ends here, because its task was never filled in.
  if (out.task.empty()) return tl::unexpected(execution_failed("Missing required field: task"));
  if (auto it = input.find("capabilityHints"); it != input.end() && it->is_array()) {
    for (const auto& hint : *it) {
      if (!hint.is_string()) continue;
      std::string trimmed(unicode::trim(hint.get_ref<const std::string&>()));
      if (!trimmed.empty()) out.hints.push_back(std::move(trimmed));
    }
  }
  if (auto it = input.find("maxResults"); it != input.end()) {
    std::optional<std::uint64_t> n;
    if (it->is_number_unsigned()) {
      n = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      n = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    // Clamped to 1..5: 0 becomes 1 and 9 becomes 5. A negative number, a fraction or a string
    // leaves n empty and keeps the default of 3.
    if (n) out.max_results = *n == 0 ? 1 : (*n > 5 ? 5 : static_cast<std::size_t>(*n));
  }
  return out;
}

std::string_view confidence_band(std::int64_t score) {
  if (score >= 70) return "high";
  if (score >= 30) return "medium";
  return "low";
}

// dump throws on a string that is not valid UTF-8, which skill texts may contain; the second form
// puts the replacement character in place of the bad bytes.
std::string market_result_text(const json& value) {
  try {
    return value.dump(2);
  } catch (const std::exception&) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

SkillMarketSearchTool::SkillMarketSearchTool(std::shared_ptr<MarketplaceClient> marketplace,
                                             plugin::skill::SharedSkillRegistry registry,
                                             std::shared_ptr<const plugin::skill::SkillEnablementStore> user_storage)
    : marketplace_(std::move(marketplace)), registry_(std::move(registry)), user_storage_(std::move(user_storage)) {}

async::Task<ToolCatalogEntryMeta> SkillMarketSearchTool::catalog_entry() const {
  ToolCatalogEntryMeta entry;
  // A catalogue entry is taken whole; the values in the else branch apply only when the lookup
  // finds none.
  if (auto found = lookup_catalog_tool_meta(kSkillMarketSearchToolName)) {
    entry = std::move(*found);
  } else {
    entry = new_catalog_tool_entry(kSkillMarketSearchToolName, "");
    entry.capabilities = {std::string(kNetworkCapability)};
    entry.read_only = 1;
    entry.tool_group = 3;
  }
  // The tool's own text lacks the catalog's reminder about the short package name.
  if (auto at = entry.description.find(kCatalogOnlyClause); at != std::string::npos)
    entry.description.erase(at, kCatalogOnlyClause.size());
  co_return entry;
}

async::Task<ToolCallResult> SkillMarketSearchTool::call(json input, ToolExecutionContext context) const {
  // Local copies of the shared pointers keep the services alive across the suspensions below.
  auto marketplace = marketplace_;
  auto registry = registry_;
  auto user_storage = user_storage_;
  auto read = read_market_search_input(input);
  if (!read) co_return tl::unexpected(read.error());
  MarketSearchInput query = std::move(*read);

  auto precondition = [dir = context.conversation_dir] { return find_skills_loaded(dir); };
  auto loaded = co_await async::run_blocking(std::move(precondition));
  // Only a definite "no" stops the search. If the blocking work itself fails, loaded holds an
  // error and the call goes on.
  if (loaded && !*loaded) {
    json out = base_result("requires_find_skills", query.task);
    out["message"] = std::string(kRequiresFindSkillsMessage);
    co_return search_result(out);
  }
  if (!registry || !marketplace) co_return tl::unexpected(execution_failed("skill marketplace unavailable"));

  // The raw storage pointer stays valid because the lambda holds the shared_ptr for as long as it
  // runs.
  auto snapshot_work = [registry, user_storage] { return take_snapshot(*registry, user_storage.get()); };
  auto taken = co_await async::run_blocking(std::move(snapshot_work));
  if (!taken) co_return tl::unexpected(execution_failed(taken.error().full_text()));
  const InstalledSnapshot snapshot = std::move(*taken);

  // Switched off by the user and matching well: never offer to install it again.
  std::vector<MarketplaceSkillItem> local;
  for (const auto& entry : snapshot.entries) {
    auto named = snapshot.names.find(entry.name);
    // Skips an entry whose name resolves to a different id: another skill answers to that name, so
    // this one's disabled state does not matter.
    if (named == snapshot.names.end() || named->second.first != entry.id) continue;
    if (!snapshot.disabled.contains(entry.id)) continue;
    local.push_back(local_skill_item(entry));
  }
  // Here the ranked item's plugin_id is handed out as the skill id; for catalogue matches further
  // down, the id comes from the snapshot instead.
  for (const auto& c : rank_marketplace_candidates(local, query.task, query.hints)) {
    if (c.score >= kInstalledThreshold)
      co_return search_result(installed_result("installed_disabled", query.task, c.item.plugin_id));
  }

  // Asks for page 1 with 100 items and no category or search text; the matching to the task and
  // hints happens in the ranking below.
  auto page = co_await marketplace->fetch_skills(1, 100, std::nullopt, std::nullopt);
  if (!page) co_return tl::unexpected(execution_failed(page.error().full_text()));
  const auto ranked = rank_marketplace_candidates(page->items, query.task, query.hints);

  if (!ranked.empty()) {
    const RankedCandidate& best = ranked.front();
    auto named = snapshot.names.find(best.item.plugin_id);
    // A disabled best match scoring 50 meets neither condition: it is under 70 and not enabled.
    // The call then goes on to the listing, which leaves it out because its name is in the
    // snapshot.
    if (named != snapshot.names.end()) {
      const bool disabled = snapshot.disabled_names.contains(best.item.plugin_id);
      if (best.score >= kInstalledThreshold && disabled)
        co_return search_result(installed_result("installed_disabled", query.task, named->second.first));
      if (best.score >= kListingFloor && !disabled)
        co_return search_result(installed_result("already_installed", query.task, named->second.first));
    }
  }

  // The score of the first candidate that may be listed, used as the yardstick for the rest.
  // Installed skills are passed over, so a strong installed match does not push out the others. It
  // stays 0 when nothing qualifies.
  std::int64_t reference = 0;
  for (const auto& c : ranked) {
    if (c.score >= kListingFloor && !snapshot.names.contains(c.item.plugin_id)) {
      reference = c.score;
      break;
    }
  }
  json candidates = json::array();
  for (const auto& c : ranked) {
    if (candidates.size() >= query.max_results) break;
    if (c.score < kListingFloor || snapshot.names.contains(c.item.plugin_id)) continue;
    // Keeps scores of at least 30 percent of the reference, in whole numbers: with a reference of
    // 80, a score of 24 gives 2400 >= 2400 and stays, while 23 gives 2300 and is dropped.
    if (reference > 0 && c.score * 100 >= reference * 30) candidates.push_back(candidate_json(c));
  }
  // The status follows the number listed after all cuts, so a max_results of 1 gives "matched"
  // even when more candidates would have qualified.
  const std::size_t listed = candidates.size();
  json out = base_result(listed == 0 ? "no_match" : (listed == 1 ? "matched" : "needs_choice"), query.task);
  out["message"] = std::string(listed == 0 ? kNoMatchMessage : (listed == 1 ? kMatchedMessage : kNeedsChoiceMessage));
  out["candidates"] = std::move(candidates);
  // Tells whether the catalogue holds more than the fetched page, not whether max_results cut the
  // list: 100 items of a total of 250 give true, 40 of 40 give false even if only 3 are listed.
  out["truncated"] = static_cast<std::int64_t>(page->items.size()) < page->total;
  co_return search_result(out);
}

}  // namespace tarvo::runtime::tools::builtin::skill
