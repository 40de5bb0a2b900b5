/*
 * Puts back the expert-team source of conversations whose titles still carry a team prefix, then
 * reconciles project identities when the caller asks for it. The index supplies candidates by
 * prefix, the title yields the label, and the team view must confirm an expert team before
 * anything is written. A title alone therefore never changes a conversation.
 */
#include "web_api/conversations/conversation_repair.h"

#include <array>
#include <string>

#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/agent/team_view.h"
#include "server/projects/project_identity.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_source.h"
#include "storage/file_store/file_store.h"

namespace tarvo::web_api {

namespace fs_store = storage::file_store;

namespace {
constexpr const char* kLogTarget = "app_lib::web_api";
// Matched byte for byte, hence the ASCII and full-width colons and the two spellings of "team".
// The same list drives the index lookup and the label parsing, so a prefix added here reaches
// both.
constexpr std::array<std::string_view, 4> kExpertTeamPrefixes = {"专家团:", "专家团：",
                                                                 "Expert Team:", "Expert team:"};
}  // namespace

// "Expert Team: Growth" gives "Growth". The first matching prefix decides: if only blanks follow
// it, the answer is none and later prefixes are not tried.
std::optional<std::string> expert_team_title_label(std::string_view title) {
  for (auto prefix : kExpertTeamPrefixes) {
    if (!title.starts_with(prefix)) continue;
    auto rest = unicode::trim(title.substr(prefix.size()));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

Result<ConversationRepairReport> run_conversation_repair(ConversationRepairInput input) {
  ConversationRepairReport report;
  if (!input.list_store) return fail("conversation store unavailable");
  // Every list request runs this: only the few titles with a team prefix are taken out of the index.
  auto candidates = fs_store::find_listed_user_titles(input.list_store->root(), kExpertTeamPrefixes);
  if (!candidates) return fail(candidates.error());
  const auto root = input.list_store->root();
  for (const auto& [id, title] : *candidates) {
    auto label = expert_team_title_label(title);
    if (!label) continue;
    // A view that cannot be built concerns this one conversation, so the loop goes on; otherwise a
    // single bad conversation would keep the whole list from being served.
    auto view = runtime::agent::build_team_view(root, id);
    if (!view) {
      TLOG_WARN(kLogTarget, "[expert_team_source_repair] skip conversation {}: {}", id,
                view.error().message());
      continue;
    }
    auto team = runtime::agent::expert_team_id_from_team_views(view->teams);
    // A view without an expert team id leaves the conversation untouched, whatever its title says.
    if (!team) continue;
    auto restored = fs_store::set_conversation_source_locked(
        *input.list_store, id, fs_store::ConversationSource::expert_team(*team), *label);
    // A failed write ends the run and drops the report, but sources restored earlier in the loop
    // stay written.
    if (!restored) return fail(restored.error());
    TLOG_INFO(kLogTarget, "[expert_team_source_repair] restored conversation {} as expert team {}", id,
              *team);
    ++report.expert_team_sources_restored;
  }
  // The flag alone is not enough: without the user's store and paths the pass is skipped silently
  // and its count stays 0.
  if (input.identity_pass && input.user_store && input.user_paths) {
    auto reconciled = resolve_local_project_identity(*input.user_store, *input.user_paths);
    if (!reconciled) return fail(reconciled.error());
    report.project_identities_reconciled = *reconciled;
  }
  return report;
}

Result<std::uint64_t> resolve_local_project_identity(fs_store::FileStore& store,
                                                     const storage::UserPaths& paths) {
  return server::projects::resolve_local_project_identity(
      store, server::projects::ProjectRoots{paths.home_root, paths.user_root});
}

}  // namespace tarvo::web_api
