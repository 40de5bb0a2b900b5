#include "web_api/conversations/conversation_routes.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/agent_runtime_stop.h"
#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/cancel_token.h"
#include "common/json_record.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/agent/conversation_messages_text.h"
#include "runtime/pending/pending_queue.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_source.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/upload_paths.h"
#include "web_api/agent_runtimes/active_runs.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_repair.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/conversations/conversation_slots.h"
#include "web_api/conversations/named_files.h"
#include "web_api/http/extractors.h"
#include "web_api/http/web_server_state.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
namespace fs_store = storage::file_store;
using net::ServerRequest;
using net::ServerResponse;
using nlohmann::json;
using Answer = ApiResult<json>;

namespace {

constexpr const char* kLogTarget = "app_lib::web_api";
constexpr int kStopLooks = 20;
constexpr std::chrono::milliseconds kStopLookInterval{100};

struct ConversationPatch {
  std::optional<std::string> title;
  std::optional<bool> archived;
  std::optional<bool> pinned;
  static auto json_record() {
    using tarvo::field;
    using P = ConversationPatch;
    return tarvo::record("ConversationPatch", field("title", &P::title), field("archived", &P::archived),
                         field("pinned", &P::pinned))
        .accept_array();
  }
};

struct ConversationSourcePatch {
  std::string kind;
  std::optional<std::string> expert_team_id;
  std::optional<std::string> source_label;
  static auto json_record() {
    using tarvo::field;
    using P = ConversationSourcePatch;
    return tarvo::record("ConversationSourcePatch", field("kind", &P::kind),
                         field("expertTeamId", &P::expert_team_id), field("sourceLabel", &P::source_label))
        .accept_array();
  }
};

ApiError store_failure(const Error& error) { return api_error_from_general_error(error); }

Answer json_array(std::vector<json> items) {
  json out = json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// ---- the list and its repair ----

struct RepairPlan {
  ConversationRepairInput input;
  std::optional<storage::KeyAndGeneration> remembered;
  std::optional<async::Semaphore::Permit> permit;
};

RepairPlan plan_repair(const WebApiState& api) {
  RepairPlan plan;
  plan.input.list_store = resolve_store(api);
  if (!core(api).user_storage) return plan;
  auto current = storage::require_current_user_key(*core(api).user_storage);
  if (!current) return plan;
  if (current->generation == 0 ||
      current->generation == conversation_slots(api).repaired_scope_generation->load())
    return plan;
  auto user_store = require_login(api);
  if (!user_store) return plan;
  auto paths = core(api).user_storage->require_paths();
  if (!paths) return plan;
  if (!core(api).user_storage->is_current(current->key, current->generation)) return plan;
  auto permit = conversation_slots(api).conversation_repair_gate->try_acquire();
  if (!permit) return plan;
  plan.permit = std::move(*permit);
  plan.input.user_store = std::move(*user_store);
  plan.input.user_paths = std::move(*paths);
  plan.input.identity_pass = true;
  plan.remembered = *current;
  return plan;
}

// A plain value, so that run_blocking keeps the task's own failure apart from the repair's.
struct RepairOutcome {
  Result<ConversationRepairReport> report;
};

void log_repair(const WebApiState& api, const Result<RepairOutcome>& done,
                const std::optional<storage::KeyAndGeneration>& remembered) {
  if (!done) {
    TLOG_WARN(kLogTarget, "[conversation_repair] repair task failed: {}", done.error().message());
    return;
  }
  if (!done->report) {
    TLOG_WARN(kLogTarget, "[conversation_repair] repair failed: {}", done->report.error().message());
    return;
  }
  const auto& report = *done->report;
  if (report.expert_team_sources_restored)
    TLOG_INFO(kLogTarget, "[expert_team_source_repair] restored {} conversation(s)",
              report.expert_team_sources_restored);
  if (report.project_identities_reconciled)
    TLOG_INFO(kLogTarget, "[cloud-sync] reconciled portable project identity for {} conversation(s)",
              report.project_identities_reconciled);
  if (remembered && core(api).user_storage &&
      core(api).user_storage->is_current(remembered->key, remembered->generation))
    conversation_slots(api).repaired_scope_generation->store(remembered->generation);
}

// ---- deletion ----

async::Task<bool> run_in_progress(std::shared_ptr<ActiveRuns> runs, std::string id) {
  auto guard = co_await runs->lock.read();
  co_return runs->runs.contains(id);
}

// The stop command: the live session's questions and streaming task are cancelled; the run leaves the
// active runs when it has ended.
async::Task<Answer> stop_conversation(std::shared_ptr<WebApiState> api, std::string id) {
  std::shared_ptr<agent_runtime::AgentRuntime> runtime;
  {
    AgentRuntimeCache& cache = *agent_slots(*api).agent_runtime_cache;
    auto guard = co_await cache.mutex.lock();
    if (auto it = cache.entries.find(id); it != cache.entries.end()) runtime = it->second.runtime;
  }
  if (runtime) agent_runtime::cancel_pending_requests_on_stop(*runtime);
  co_return json(nullptr);
}

Answer delete_files_and_conversation(std::shared_ptr<WebApiState> api, storage::ConversationId id) {
  auto store = require_store(*api);
  if (!store) return tl::unexpected(store.error());
  auto entries = fs_store::FileStore::load_file_entries((*store)->root(), id.str());
  if (!entries) return tl::unexpected(unprocessable_error(entries.error().display()));
  const fs::path data_home = state_data_home(*api);
  const storage::FileManager* files = core(*api).file_manager.get();
  // Where the delete takes an entry's file. A file the user attached where it lies (picked in a workspace)
  // is the user's own: only what the page put into the data home goes with the conversation.
  const EntryFile entry_file = [&](const fs_store::FileEntry& entry) -> std::optional<fs::path> {
    if (entry.source == "upload") {
      auto in_home = fs_store::resolve_data_home_attachment(data_home, entry.stored_path);
      if (in_home) return std::move(*in_home);
      if (fs::path(entry.stored_path).is_absolute()) return std::nullopt;
    }
    return files ? files->full_path(entry.stored_path) : fs::path(entry.stored_path);
  };
  std::vector<std::string> failures;
  {
    // A run recording its files waits until the deletions are over, so a file it records meanwhile stays.
    std::lock_guard hold(fs_store::upload_records_mutex());
    // A file another conversation (a conflict copy, the original it came from), its messages or a queued
    // message still name stays; when what may name one cannot be read, every file stays for the start's
    // clean-up to weigh.
    std::optional<std::set<fs::path>> named;
    bool named_read = false;
    for (const auto& entry : *entries) {
      const std::optional<fs::path> path = entry_file(entry);
      if (!path) continue;
      std::error_code ec;
      // A stored path that leaves the root resolves to the root itself, which is never removed.
      if (files && *path == files->workspace_root()) {
        failures.push_back(path->string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
        continue;
      }
      if (!fs::exists(fs::symlink_status(*path, ec))) continue;
      if (!named_read) {
        named = files_named_elsewhere(data_home, (*store)->root(), id.str(), entry_file);
        named_read = true;
      }
      if (!named || named->contains(named_file_key(*path))) continue;
      if (fs::remove(*path, ec) || !ec || ec == std::errc::no_such_file_or_directory) continue;
      failures.push_back(path->string() + ": " + ec.message());
    }
  }
  if (!failures.empty()) {
    std::string text = "删除对话关联文件失败: ";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
    return tl::unexpected(unprocessable_error(std::move(text)));
  }
  if (auto deleted = (*store)->delete_conversation(id.str()); !deleted)
    return tl::unexpected(store_failure(deleted.error()));
  return json(nullptr);
}

// ---- update ----

Answer apply_patch(const WebApiState& api, const storage::ConversationId& id,
                   const ConversationPatch& patch) {
  if (!patch.title && !patch.archived && !patch.pinned) return json::object();
  auto store = require_store(api);
  if (!store) return tl::unexpected(store.error());
  if (patch.title) {
    if (auto renamed = (*store)->update_conversation_title(id.str(), *patch.title); !renamed)
      return tl::unexpected(store_failure(renamed.error()));
  }
  if (patch.archived) {
    auto changed =
        *patch.archived ? (*store)->archive_conversation(id.str()) : (*store)->restore_conversation(id.str());
    if (!changed) return tl::unexpected(store_failure(changed.error()));
  }
  if (patch.pinned) {
    if (auto pinned = (*store)->set_conversation_pinned(id.str(), *patch.pinned); !pinned)
      return tl::unexpected(store_failure(pinned.error()));
  }
  return json::object();
}

}  // namespace

// ---- the handlers ----

Answer no_conversation_store() { return tl::unexpected(unprocessable_error("会话存储不可用")); }

async::Task<ServerResponse> answer_conversation_work(ConversationStatePtr state, net::HttpHeaders headers,
                                                     std::function<Answer()> work) {
  CancelToken token;
  auto done = co_await async::run_blocking(std::move(work), token);
  Answer answer = done ? std::move(*done) : Answer(tl::unexpected(api_error_from_join(done.error())));
  co_return api_json_response(*state, headers, answer);
}

// The store's answer already written as JSON text in pieces, made on the blocking pool from the store's
// root.
using StorePiecesWork = std::function<Result<std::vector<std::string>>(const std::filesystem::path& root)>;

// The pieces being sent, each moved out as it goes.
struct PiecesBody {
  std::vector<std::string> pieces;
  std::size_t next = 0;
};

async::Task<Result<std::optional<std::string>>> next_piece(std::shared_ptr<PiecesBody> body) {
  if (body->next >= body->pieces.size()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(body->pieces[body->next++]));
}

async::Task<ServerResponse> answer_store_pieces_work(ConversationStatePtr state, net::HttpHeaders headers,
                                                     StorePiecesWork work) {
  std::shared_ptr<WebApiState> api = state->api;
  auto on_store = [api, work = std::move(work)]() -> ApiResult<std::vector<std::string>> {
    auto store = require_store(*api);
    if (!store) return tl::unexpected(store.error());
    auto pieces = work((*store)->root());
    if (!pieces) return tl::unexpected(store_failure(pieces.error()));
    return std::move(*pieces);
  };
  CancelToken token;
  auto done = co_await async::run_blocking(std::move(on_store), token);
  if (!done) co_return api_json_response(*state, headers, tl::unexpected(api_error_from_join(done.error())));
  if (!*done) co_return api_json_response(*state, headers, tl::unexpected(std::move(done->error())));
  std::vector<std::string> pieces = std::move(**done);
  if (pieces.size() == 1) co_return api_json_text_response(*state, headers, std::move(pieces.front()));
  // A long answer goes out piece by piece as it was written, not joined into one copy of megabytes.
  std::size_t length = 0;
  for (const auto& piece : pieces) length += piece.size();
  ServerResponse out = api_json_text_response(*state, headers, std::string());
  out.body_length = length;
  out.body_source = [body = std::make_shared<PiecesBody>(PiecesBody{std::move(pieces), 0})] {
    return next_piece(body);
  };
  co_return out;
}

// The list text being sent, how much of it has gone, and the piece buffer the server gave back.
struct ListBody {
  std::shared_ptr<const std::string> text;
  std::size_t sent = 0;
  std::string spare;
};
constexpr std::size_t kListPieceBytes = 256 * 1024;

// Each piece fills the buffer the last one went out in: a piece this large is a mapping of its own to the
// allocator, which a fresh one would map, fault in and unmap again for every piece of every request.
async::Task<Result<std::optional<std::string>>> next_list_piece(std::shared_ptr<ListBody> body) {
  if (body->sent >= body->text->size()) co_return std::optional<std::string>();
  const std::size_t n = std::min(kListPieceBytes, body->text->size() - body->sent);
  std::optional<std::string> piece(std::in_place, std::move(body->spare));
  piece->assign(*body->text, body->sent, n);
  body->sent += n;
  co_return piece;
}

async::Task<ServerResponse> get_conversations(ConversationStatePtr state, ServerRequest request) {
  if (!state->api) co_return api_json_response(*state, request.headers, no_conversation_store());
  std::shared_ptr<WebApiState> api = state->api;
  RepairPlan plan = plan_repair(*api);
  std::optional<storage::KeyAndGeneration> remembered = plan.remembered;
  auto repair = [input = std::move(plan.input)]() mutable {
    return RepairOutcome{run_conversation_repair(std::move(input))};
  };
  CancelToken token;
  auto done = co_await async::run_blocking(std::move(repair), token);
  log_repair(*api, done, remembered);
  plan.permit.reset();
  // Written as text from the index: no tree is built for thousands of entries.
  auto on_store = [api]() -> ApiResult<std::shared_ptr<const std::string>> {
    auto store = require_store(*api);
    if (!store) return tl::unexpected(store.error());
    auto text = fs_store::list_conversation_summaries_shared((*store)->root());
    if (!text) return tl::unexpected(store_failure(text.error()));
    return std::move(*text);
  };
  CancelToken list_token;
  auto listed = co_await async::run_blocking(std::move(on_store), list_token);
  if (!listed) co_return api_json_response(*state, request.headers, tl::unexpected(api_error_from_join(listed.error())));
  if (!*listed) co_return api_json_response(*state, request.headers, tl::unexpected(std::move(listed->error())));
  std::shared_ptr<const std::string> text = std::move(**listed);
  if (text->size() <= kListPieceBytes) co_return api_json_text_response(*state, request.headers, std::string(*text));
  // A long list goes out in pieces of the text the store keeps, not as a copy of megabytes of it.
  ServerResponse out = api_json_text_response(*state, request.headers, std::string());
  out.body_length = text->size();
  auto body = std::make_shared<ListBody>(ListBody{std::move(text), 0, {}});
  out.body_source = [body] { return next_list_piece(body); };
  out.body_recycle = [body](std::string used) { body->spare = std::move(used); };
  co_return out;
}

async::Task<ServerResponse> answer_store_work(ConversationStatePtr state, net::HttpHeaders headers,
                                              std::function<Answer(fs_store::FileStore&)> work) {
  std::shared_ptr<WebApiState> api = state->api;
  std::function<Answer()> on_store = [api, work = std::move(work)]() -> Answer {
    auto store = require_store(*api);
    if (!store) return tl::unexpected(store.error());
    return work(**store);
  };
  co_return co_await answer_conversation_work(std::move(state), std::move(headers), std::move(on_store));
}

async::Task<ServerResponse> get_conversations_archived(ConversationStatePtr state, ServerRequest request) {
  if (!state->api) co_return api_json_response(*state, request.headers, no_conversation_store());
  std::function<Answer(fs_store::FileStore&)> work = [](fs_store::FileStore& store) -> Answer {
    auto listed = store.list_archived_conversations();
    if (!listed) return tl::unexpected(store_failure(listed.error()));
    return json_array(std::move(*listed));
  };
  co_return co_await answer_store_work(state, request.headers, std::move(work));
}

async::Task<ServerResponse> post_conversations(ConversationStatePtr state, ServerRequest request) {
  if (!state->api) co_return api_json_response(*state, request.headers, no_conversation_store());
  std::function<Answer(fs_store::FileStore&)> work = [](fs_store::FileStore& store) -> Answer {
    std::string id = new_uuid_v4_text();
    if (auto made = store.ensure_conversation(id, "新对话"); !made)
      return tl::unexpected(store_failure(made.error()));
    return json{{"id", std::move(id)}};
  };
  co_return co_await answer_store_work(state, request.headers, std::move(work));
}

async::Task<ServerResponse> delete_conversations_by_conversation_id(ConversationStatePtr state,
                                                                    ServerRequest request) {
  auto route = conversation_route(*state, request);
  if (!route) co_return std::move(route.error());
  std::shared_ptr<WebApiState> api = state->api;
  const std::string id = route->ids[0].str();

  // The queue lets go first: nothing queued for the conversation starts, and nothing of it is written
  // again, while its run is stopped and its files go.
  std::shared_ptr<runtime::pending::PendingQueueManager> queue = run_slots(*api).pending_queue;
  if (queue) co_await queue->purge_pending_session(id);

  bool running = co_await run_in_progress(agent_slots(*api).active_runs, id);
  if (running) {
    Answer stopped = co_await stop_conversation(api, id);
    if (!stopped) {
      if (queue) queue->reopen_pending_session(id);
      co_return api_json_response(*state, request.headers, stopped);
    }
    async::Clock& clock = async::system_clock();
    for (int look = 0; look < kStopLooks && running; ++look) {
      co_await clock.sleep_for(kStopLookInterval);
      running = co_await run_in_progress(agent_slots(*api).active_runs, id);
    }
    if (running) running = co_await run_in_progress(agent_slots(*api).active_runs, id);
    if (running) {
      if (queue) queue->reopen_pending_session(id);
      co_return api_json_response(*state, request.headers,
                                  tl::unexpected(unprocessable_error("对话仍在停止中，请稍后再删除")));
    }
  }

  std::function<Answer()> work = [api, cid = route->ids[0]]() {
    return delete_files_and_conversation(api, cid);
  };
  CancelToken token;
  auto done = co_await async::run_blocking(std::move(work), token);
  Answer answer = done ? std::move(*done) : Answer(tl::unexpected(api_error_from_join(done.error())));
  if (!answer && queue) queue->reopen_pending_session(id);
  if (answer) {
    auto guard = co_await agent_slots(*api).agent_runtime_cache->mutex.lock();
    agent_slots(*api).agent_runtime_cache->entries.erase(id);
  }
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<ServerResponse> patch_conversations_by_conversation_id(ConversationStatePtr state,
                                                                   ServerRequest request) {
  auto route = conversation_route<BodyOf<ConversationPatch>>(*state, request);
  if (!route) co_return std::move(route.error());
  std::shared_ptr<WebApiState> api = state->api;
  std::function<Answer()> work = [api, id = route->ids[0], patch = std::move(route->input)]() {
    return apply_patch(*api, id, patch);
  };
  co_return co_await answer_conversation_work(state, request.headers, std::move(work));
}

async::Task<ServerResponse> get_conversations_messages(ConversationStatePtr state, ServerRequest request) {
  auto route = conversation_route(*state, request);
  if (!route) co_return std::move(route.error());
  // Written as text: a long conversation is never built as one tree. The work is a named value: a
  // temporary with captures inside the co_await expression is destroyed twice by this compiler.
  StorePiecesWork work = [id = std::string(route->ids[0].str())](const std::filesystem::path& root) {
    return runtime::agent::conversation_messages_pieces(root, id);
  };
  co_return co_await answer_store_pieces_work(state, request.headers, std::move(work));
}

async::Task<ServerResponse> get_conversations_source(ConversationStatePtr state, ServerRequest request) {
  auto route = conversation_route(*state, request);
  if (!route) co_return std::move(route.error());
  std::function<Answer(fs_store::FileStore&)> work =
      [id = route->ids[0]](fs_store::FileStore& store) -> Answer {
    auto meta = fs_store::read_conversation_meta(store.root(), id.str());
    if (!meta) return tl::unexpected(conversation_read_error(meta.error()));
    return fs_store::conversation_source_kind(meta->source);
  };
  co_return co_await answer_store_work(state, request.headers, std::move(work));
}

async::Task<ServerResponse> patch_conversations_source(ConversationStatePtr state, ServerRequest request) {
  auto route = conversation_route<BodyOf<ConversationSourcePatch>>(*state, request);
  if (!route) co_return std::move(route.error());
  const ConversationSourcePatch& body = route->input;

  fs_store::ConversationSource source;
  std::optional<std::string> label;
  if (body.kind == "user") {
    source = fs_store::ConversationSource::user();
  } else if (body.kind == "expertTeam") {
    if (!body.expert_team_id) {
      auto answer = error_message_response(400, *state, request.headers, "专家团会话缺少 expertTeamId");
      co_return with_request_id(std::move(answer), request_id_from_headers(request.headers));
    }
    if (!body.source_label)
      co_return api_json_response(*state, request.headers,
                                  tl::unexpected(unprocessable_error("缺少或无效的 teamLabel 参数")));
    source = fs_store::ConversationSource::expert_team(*body.expert_team_id);
    label = body.source_label;
  } else {
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(unprocessable_error("不支持的会话来源")));
  }
  std::function<Answer(fs_store::FileStore&)> work = [id = route->ids[0], source,
                                                      label](fs_store::FileStore& store) -> Answer {
    if (auto set = fs_store::set_conversation_source_locked(store, id.str(), source, label); !set)
      return tl::unexpected(store_failure(set.error()));
    return json(nullptr);
  };
  co_return co_await answer_store_work(state, request.headers, std::move(work));
}

}  // namespace tarvo::web_api
