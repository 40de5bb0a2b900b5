#include "web_api/runs/run_routes.h"
#include "web_api/schedules/schedule_stop.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/json_record.h"
#include "runtime/chat/turn_stage_path.h"
#include "runtime/chat/turn_stage_tracker.h"
#include "runtime/pending/pending_queue.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_compaction.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_route_inputs.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/session_table.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunNotFoundText = "Run 不存在或已过期";
constexpr const char* kNoCurrentRunText = "该会话没有进行中的 Run";

// The conversation's stage file under the user root; none while signed out (the routes then answer null).
std::optional<fs::path> turn_stage_file(const WebServerState& state, const std::string& conversation_id) {
  if (!state.api || !core(*state.api).user_storage) return std::nullopt;
  auto paths = core(*state.api).user_storage->paths();
  if (!paths) return std::nullopt;
  return runtime::chat::turn_stage_path(paths->user_root, conversation_id);
}

struct StageRead {
  bool missing = false;
  std::optional<std::string> error;
  std::string text;
};

StageRead read_stage_file(const fs::path& file) {
  StageRead out;
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) {
    out.missing = true;
    return out;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code open_ec(errno, std::generic_category());
    if (open_ec == std::errc::no_such_file_or_directory) {
      out.missing = true;
      return out;
    }
    out.error = open_ec.message() + " (os error " + std::to_string(open_ec.value()) + ")";
    return out;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out.text = buffer.str();
  return out;
}

// Whether the conversation is the signed-in account's own, read off the I/O thread.
async::Task<bool> owned_by_signed_in(std::shared_ptr<WebApiState> api, std::string conversation_id) {
  auto read = [api, conversation_id] { return is_signed_in_accounts_conversation(*api, conversation_id); };
  auto owned = co_await async::run_blocking(std::move(read));
  co_return owned && *owned;
}

async::Task<void> leave_busy(std::shared_ptr<RunBook> book, std::string conversation_id) {
  {
    auto guard = co_await book->busy_mutex.lock();
    book->busy.erase(conversation_id);
  }
  co_await server::cloud_sync::release_conversation_for_sync(book->sync_apply, std::move(conversation_id));
}

// The compaction's hold on the busy set; a request dropped before it ends lets go from a task of its own.
class BusyHold {
 public:
  BusyHold(std::shared_ptr<RunBook> book, std::string conversation_id, async::Executor executor)
      : book_(std::move(book)), conversation_id_(std::move(conversation_id)), executor_(std::move(executor)) {}
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() {
    if (book_) async::spawn(executor_, leave_busy(book_, conversation_id_));
  }
  async::Task<void> release() {
    auto book = std::move(book_);
    book_.reset();
    if (book) co_await leave_busy(book, conversation_id_);
  }

 private:
  std::shared_ptr<RunBook> book_;
  std::string conversation_id_;
  async::Executor executor_;
};

}  // namespace

async::Task<net::ServerResponse> post_conversations_compact(std::shared_ptr<WebServerState> state,
                                                            net::ServerRequest request,
                                                            RouteInputs<BodyOf<CompactRequest>, 1> in) {
  // The table's guards checked the origin before the busy set is touched.
  const std::string& conversation_id = in.params[0];
  auto book = run_slots(*state->api).run_book;
  bool occupied = false;
  {
    auto guard = co_await book->busy_mutex.lock();
    occupied = !book->busy.insert(conversation_id).second;
  }
  if (occupied)
    co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error(kCompactionBusyText)));
  async::Executor executor = co_await boost::asio::this_coro::executor;
  BusyHold hold(book, conversation_id, executor);
  // The compaction rewrites the history: no cloud version of the conversation is written meanwhile.
  co_await server::cloud_sync::hold_conversation_from_sync(book->sync_apply, conversation_id);
  net::HttpHeaders headers = request.headers;
  std::string id = conversation_id;
  std::optional<std::string> instructions = std::move(in.input.custom_instructions);
  net::ServerResponse answer = co_await compact_conversation(state, std::move(headers), std::move(id),
                                                             std::move(instructions));
  co_await hold.release();
  co_return answer;
}

async::Task<ApiResult<nlohmann::json>> cancel_run(std::shared_ptr<WebApiState> state, std::string run_id) {
  auto book = run_slots(*state).run_book;
  // A copy of the record, read under the lock.
  std::optional<RunRecord> record;
  {
    auto guard = co_await book->records_mutex.lock();
    if (auto it = book->records.find(run_id); it != book->records.end()) record = it->second;
  }
  bool owned = false;
  if (record) owned = co_await owned_by_signed_in(state, record->conversation_id);
  if (!owned) co_return tl::unexpected(unprocessable_error(kRunNotFoundText));
  switch (record->status) {
    // A finished run answers as it is.
    case RunStatus::Succeeded:
    case RunStatus::Cancelled:
    case RunStatus::Failed:
      co_return run_record_json(*record);
    // A queued run leaves the queue and is cancelled at once.
    case RunStatus::Queued: {
      if (run_slots(*state).pending_queue) {
        try {
          (void)co_await run_slots(*state).pending_queue->remove_pending_item(record->conversation_id,
                                                                              run_id);
        } catch (const std::exception& e) {
          co_return tl::unexpected(unprocessable_error(e.what()));
        }
      }
      auto guard = co_await book->records_mutex.lock();
      RunRecord& stored = book->records[run_id];
      stored.status = RunStatus::Cancelled;
      stored.completed_at = std::chrono::system_clock::now();
      co_return run_record_json(stored);
    }
    // A running run is asked to stop; the run's end makes it Cancelled.
    case RunStatus::Running:
    case RunStatus::Cancelling: {
      // Stops the session and closes the schedule firings this conversation carries.
      nlohmann::json stop_args{{"conversationId", record->conversation_id}};
      (void)co_await stop_conversation_agenda_occurrences(state, std::move(stop_args));
      auto guard = co_await book->records_mutex.lock();
      RunRecord& stored = book->records[run_id];
      stored.status = RunStatus::Cancelling;
      co_return run_record_json(stored);
    }
  }
  co_return run_record_json(*record);
}

async::Task<net::ServerResponse> get_runs_active(std::shared_ptr<WebServerState> state,
                                                 net::ServerRequest request) {
  std::vector<std::string> busy;
  {
    auto book = run_slots(*state->api).run_book;
    auto guard = co_await book->busy_mutex.lock();
    busy.assign(book->busy.begin(), book->busy.end());
  }
  // Only the signed-in account's own conversations: another account's run may go on meanwhile.
  auto own = [api = state->api, busy = std::move(busy)] {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : busy)
      if (is_signed_in_accounts_conversation(*api, id)) list.push_back(id);
    return list;
  };
  auto list = co_await async::run_blocking(std::move(own));
  if (!list) co_return api_json_response(*state, request.headers, tl::unexpected(api_error_from_join(list.error())));
  co_return api_json_response(*state, request.headers, *list);
}

async::Task<net::ServerResponse> get_runs_by_run_id(std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request, RouteInputs<NoInput, 1> in) {
  ApiResult<nlohmann::json> answer = tl::unexpected(unprocessable_error(kRunNotFoundText));
  std::optional<RunRecord> record;
  {
    auto book = run_slots(*state->api).run_book;
    auto guard = co_await book->records_mutex.lock();
    if (auto it = book->records.find(in.params[0]); it != book->records.end()) record = it->second;
  }
  // Another account's run answers as an unknown one.
  bool owned = false;
  if (record) owned = co_await owned_by_signed_in(state->api, record->conversation_id);
  if (owned) answer = run_record_json(*record);
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> post_runs_cancel(std::shared_ptr<WebServerState> state,
                                                  net::ServerRequest request, RouteInputs<NoInput, 1> in) {
  auto answer = co_await cancel_run(state->api, std::move(in.params[0]));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> post_conversations_runs_cancel_current(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request,
                                                                        RouteInputs<NoInput, 1> in) {
  std::optional<std::string> run_id;
  {
    auto book = run_slots(*state->api).run_book;
    auto guard = co_await book->current_mutex.lock();
    if (auto it = book->current.find(in.params[0]); it != book->current.end()) run_id = it->second;
  }
  bool owned = false;
  if (run_id) owned = co_await owned_by_signed_in(state->api, in.params[0]);
  if (!owned) run_id.reset();
  if (!run_id)
    co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error(kNoCurrentRunText)));
  auto answer = co_await cancel_run(state->api, std::move(*run_id));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> delete_conversations_pending_items_by_item_id(
    std::shared_ptr<WebServerState> state, net::ServerRequest request, RouteInputs<NoInput, 2> in) {
  const auto& [conversation_id, item_id] = in.params;
  auto queue = state->api ? run_slots(*state->api).pending_queue : nullptr;
  ApiResult<nlohmann::json> answer = false;
  bool owned = false;
  if (queue) owned = co_await owned_by_signed_in(state->api, conversation_id);
  if (owned) {
    try {
      answer = co_await queue->remove_pending_item(conversation_id, item_id);
    } catch (const std::exception& e) {
      answer = tl::unexpected(unprocessable_error(e.what()));
    }
  }
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> get_conversations_turn_stage(std::shared_ptr<WebServerState> state,
                                                              net::ServerRequest request,
                                                              RouteInputs<NoInput, 1> in) {
  // Null without a signed-in user, or for an id that is not a plain file name.
  auto file = turn_stage_file(*state, in.params[0]);
  if (!file) co_return api_json_response(*state, request.headers, nlohmann::json());
  // A missing file answers null; a read error answers its text.
  auto read = [path = *file] { return read_stage_file(path); };
  auto stage = co_await async::run_blocking(std::move(read));
  ApiResult<nlohmann::json> answer;
  if (!stage) {
    answer = tl::unexpected(api_error_from_join(stage.error()));
  } else if (stage->missing) {
    answer = nlohmann::json();
  } else if (stage->error) {
    answer = tl::unexpected(unprocessable_error(*stage->error));
  } else if (auto record = runtime::chat::parse_persisted_turn_stage(stage->text); !record) {
    // A stored stage that does not parse answers the parse error.
    answer = tl::unexpected(api_error_from_json(record.error()));
  } else {
    // The stage as stored, keys ascending.
    answer = nlohmann::json(encode(*record));
  }
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> delete_conversations_turn_stage(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request,
                                                                 RouteInputs<NoInput, 1> in) {
  auto file = turn_stage_file(*state, in.params[0]);
  if (!file) co_return api_json_response(*state, request.headers, nlohmann::json());
  std::error_code ec;
  fs::remove(*file, ec);
  ApiResult<nlohmann::json> answer = nlohmann::json();
  if (ec && ec != std::errc::no_such_file_or_directory)
    answer = tl::unexpected(unprocessable_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace tarvo::web_api
