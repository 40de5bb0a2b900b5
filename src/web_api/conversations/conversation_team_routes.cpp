// The team panel, the teammate and sub-agent transcripts and the task list of one conversation.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/cancel_token.h"
#include "common/json.h"
#include "common/unicode.h"
#include "runtime/agent/agent_stores.h"
#include "runtime/agent/subagent_transcript_store.h"
#include "runtime/agent/team_view.h"
#include "runtime/task/task_v2_store.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/text_io.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/conversations/conversation_routes.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
using net::ServerRequest;
using net::ServerResponse;
using nlohmann::json;
using Answer = ApiResult<json>;

namespace {

// Lines split at LF (a CR before it dropped), trimmed, cut at the first TAB; blank lines and lines that
// are not JSON are passed over; every other line's value, whatever its type, in file order.
json parse_json_lines(std::string_view text) {
  // Values are gathered in one pass that yields an empty array for empty text. A line that fails
  // to parse does not stop the pass, so a half-written last line costs only itself.
  json out = json::array();
  std::size_t start = 0;
  // The test is <= so that a last line without an LF is read too. For "1\n2" (size 3) the first
  // pass takes offsets 0 to 1, the second starts at 2, finds no LF, takes end = 3 and leaves
  // through the break. Text ending in LF gets one more pass over an empty line, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = unicode::trim(text.substr(start, end - start));
    // A JSON string must write a tab as an escape, so the cut cannot fall inside a valid string:
    // {"a":1} followed by a TAB and other text gives {"a":1}. A raw TAB between the tokens of one
    // value does cut it short, and that line is then passed over.
    if (auto tab = line.find('\t'); tab != std::string_view::npos) line = line.substr(0, tab);
    if (!line.empty()) {
      if (auto value = parse_json(line)) out.push_back(std::move(*value));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// Looks through the conversation's team folders for the agent's .jsonl file and answers from the
// first folder that has it. The order of the folders is whatever the directory iterator gives, so
// an agent id present in two teams gets either one.
Answer read_teammate_transcript(const fs::path& store_root, const std::string& conversation_id,
                                const std::string& agent_id) {
  const fs::path teams = store_root / "conversations" / conversation_id / "teams";
  std::error_code ec;
  fs::directory_iterator it(teams, ec);
  // A conversation without a teams folder is normal and has an empty transcript, so a folder that
  // cannot be opened gives an empty array, not an error.
  if (ec) return json::array();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Such a name is stepped over before a path is built from it; the other teams are still
    // searched.
    if (!unicode::is_valid_utf8(name)) continue;
    const fs::path file = it->path() / "teammates" / (agent_id + ".jsonl");
    std::error_code exists_ec;
    if (!fs::exists(fs::status(file, exists_ec))) continue;
    auto text = storage::read_text_file(file);
    // Once the file is found the search is over: a failed read is answered as an error and no
    // later team is tried.
    if (!text) return tl::unexpected(api_error_from_io(text.error()));
    return parse_json_lines(*text);
  }
  return json::array();
}

struct TaskList {
  std::vector<runtime::task::TaskRecord> records;
};

// The optional members are left out when they have no value, never sent as null. An explicit owner
// wins over the owning agent's id, which serves only when no owner is set.
json task_item(const runtime::task::TaskRecord& r) {
  json item{{"taskId", r.id},
            {"sessionId", r.session_id},
            {"runId", r.parent_run_id},
            {"subject", r.subject},
            {"status", encode(r.status).get<std::string>()}};
  if (r.active_form) item["activeForm"] = *r.active_form;
  if (r.owner)
    item["owner"] = *r.owner;
  else if (r.owner_agent_id)
    item["owner"] = *r.owner_agent_id;
  return item;
}

// Joins two stores: the conversation's own tasks folder and, for a per-user root, the tasks folder
// of the data home. A failure to list either one fails the whole answer, so a partial list is
// never returned.
Answer conversation_tasks(const fs::path& root, const std::string& conversation_id) {
  using runtime::task::TaskV2Store;
  auto a = TaskV2Store::open(root / "conversations" / conversation_id / "tasks").list_task_records("");
  if (!a) return tl::unexpected(api_error_from_general_error(a.error()));
  std::vector<runtime::task::TaskRecord> b;
  const fs::path users = root.parent_path();
  // Only a root of the form <data home>/users/<user> has the second store: for /d/users/u1 the
  // parent is /d/users, and the records come from /d/tasks. For a root /d the parent is /, whose
  // file name is empty, so b stays empty. The last two tests refuse a parent with nothing above
  // it.
  if (users.filename() == "users" && users.has_parent_path() && users.parent_path() != users) {
    auto listed = TaskV2Store::open(users.parent_path() / "tasks").list_task_records(conversation_id);
    if (!listed) return tl::unexpected(api_error_from_general_error(listed.error()));
    b = std::move(*listed);
  }
  std::vector<runtime::task::TaskRecord> merged;
  // With one list empty the other is passed on as its store ordered it; the merge and the sort
  // below run only when both have records.
  if (b.empty()) {
    merged = std::move(*a);
  } else if (a->empty()) {
    merged = std::move(b);
  } else {
    // Data-home records first, then the conversation's own: a later record of one id replaces the earlier.
    std::map<std::string, std::size_t> at;
    // With b holding ids 1 and 2 and a holding 2 and 3, b fills slots 0 and 1, a's record 2
    // overwrites slot 1 and its record 3 goes to slot 2. The result is 1 from b, then 2 and 3 from
    // a. Swapping the two lists would let the data home's copy win.
    for (auto* list : {&b, &*a}) {
      for (auto& r : *list) {
        if (auto found = at.find(r.id); found != at.end()) {
          merged[found->second] = std::move(r);
        } else {
          // The index must be noted before the push: merged.size() is then the slot the record is
          // about to take, and r.id is still intact because r has not been moved from.
          at.emplace(r.id, merged.size());
          merged.push_back(std::move(r));
        }
      }
    }
    // Replacing in place leaves the order of the first list, so the whole is ordered by sort key
    // here. Records with equal keys keep their merge order.
    std::stable_sort(merged.begin(), merged.end(), [](const auto& x, const auto& y) {
      return runtime::task::task_sort_key(x.id) < runtime::task::task_sort_key(y.id);
    });
  }
  json out = json::array();
  for (const auto& r : merged) out.push_back(task_item(r));
  return out;
}

}  // namespace

async::Task<ServerResponse> get_conversations_team(ConversationStatePtr state, ServerRequest request) {
  auto route = conversation_route(*state, request);
  if (!route) co_return std::move(route.error());
  // The id is copied into the function, which therefore does not depend on `route` while the store
  // work runs.
  std::function<Answer(storage::file_store::FileStore&)> work = [id = route->ids[0]](auto& store) -> Answer {
    auto view = runtime::agent::build_team_view(store.root(), id.str());
    if (!view) return tl::unexpected(api_error_from_general_error(view.error()));
    // The trip through text gives a plain json value whatever JSON type the view writer returns,
    // with object keys in nlohmann's default sorted order.
    return json::parse(runtime::agent::team_view_json(*view).dump());
  };
  co_return co_await answer_store_work(state, request.headers, std::move(work));
}

async::Task<ServerResponse> get_conversations_team_teammates_transcript(ConversationStatePtr state,
                                                                        ServerRequest request) {
  // The order of the pairs matters: the work below takes ids[0] as the conversation and ids[1] as
  // the agent.
  auto route =
      checked_ids_route(*state, request, {{"conversation_id", "conversationId"}, {"agent_id", "agentId"}});
  if (!route) co_return std::move(route.error());
  std::function<Answer(storage::file_store::FileStore&)> work =
      [conversation = route->ids[0], agent = route->ids[1]](auto& store) -> Answer {
    return read_teammate_transcript(store.root(), conversation.str(), agent.str());
  };
  co_return co_await answer_store_work(state, request.headers, std::move(work));
}

// Unlike its neighbours this reads from the signed-in user's folder, not from a conversation
// store, so the work takes no FileStore and goes through answer_conversation_work.
async::Task<ServerResponse> get_subagent_transcripts_by_transcript_ref(ConversationStatePtr state,
                                                                       ServerRequest request) {
  auto in = route_inputs(*state, request, "transcript_ref");
  if (!in) co_return std::move(in.error());
  if (!state->api) co_return api_json_response(*state, request.headers, no_conversation_store());
  std::shared_ptr<WebApiState> api = state->api;
  // The function holds its own shared pointer to the application state, which keeps it alive until
  // the work has finished. The check above ensures that pointer is not null.
  std::function<Answer()> work = [api, ref = std::move(in->params[0])]() -> Answer {
    if (!core(*api).user_storage) return tl::unexpected(not_signed_in_error());
    auto paths = core(*api).user_storage->require_paths();
    if (!paths) return tl::unexpected(unprocessable_error(paths.error().message()));
    auto stores = runtime::agent::load_agent_invocations(paths->user_root / "agent_invocations.json",
                                                         paths->user_root / "subagent_transcripts");
    if (!stores) return tl::unexpected(api_error_from_general_error(stores.error()));
    auto entries = stores->transcripts->load_transcript(ref);
    if (!entries) return tl::unexpected(api_error_from_general_error(entries.error()));
    // Two levels of failure: the outer one is a load that went wrong, the inner one a reference
    // with no transcript. A transcript that exists but has no entries passes both and answers an
    // empty array.
    if (!*entries) return tl::unexpected(unprocessable_error("missing subagent transcript: " + ref));
    json out = json::array();
    for (const auto& e : **entries) {
      json item{{"role", e.role}, {"content", e.content}};
      if (e.tool_name) item["toolName"] = *e.tool_name;
      out.push_back(std::move(item));
    }
    return out;
  };
  co_return co_await answer_conversation_work(state, request.headers, std::move(work));
}

async::Task<ServerResponse> get_conversations_tasks(ConversationStatePtr state, ServerRequest request) {
  auto route = conversation_route(*state, request);
  if (!route) co_return std::move(route.error());
  std::function<Answer(storage::file_store::FileStore&)> work = [id = route->ids[0]](auto& store) -> Answer {
    return conversation_tasks(store.root(), id.str());
  };
  co_return co_await answer_store_work(state, request.headers, std::move(work));
}

}  // namespace tarvo::web_api
