#include "web_api/schedules/schedule_routes.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "common/async/run_blocking.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "web_api/http/extractors.h"
#include "common/json_record.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agenda/recurrence.h"
#include "server/cloud_sync/sync_state.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/schedules/schedule_execution.h"
#include "web_api/schedules/schedule_filter.h"
#include "web_api/schedules/schedule_recovery.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

namespace agenda = runtime::agenda;

namespace {

nlohmann::json item_answer(const agenda::AgendaItem& item) { return nlohmann::json::parse(tarvo::to_json_text(item)); }

// The signed-in user's agenda store, or "未登录".
ApiResult<agenda::AgendaStore> open_agenda_store(const WebApiState& api) {
  auto storage = core(api).user_storage;
  if (!storage) return tl::unexpected(not_signed_in_error());
  auto paths = storage->require_paths();
  if (!paths) return tl::unexpected(unprocessable_error(paths.error().message()));
  return agenda::agenda_store_at(paths->user_root);
}

// One blocking store operation on the signed-in user's agenda, its failure as 422 with its own text:
// `job_for` makes it from the state and the opened store on this thread, `answer_of` answers its value.
template <class JobFor, class AnswerOf>
async::Task<ApiResult<nlohmann::json>> with_agenda_store(std::shared_ptr<WebServerState> state,
                                                         JobFor job_for, AnswerOf answer_of) {
  if (!state->api) co_return tl::unexpected(service_stopped_error());
  auto store = open_agenda_store(*state->api);
  if (!store) co_return tl::unexpected(store.error());
  auto done = co_await async::run_blocking(job_for(*state->api, *store));
  if (!done) co_return tl::unexpected(unprocessable_error(done.error().message()));
  co_return answer_of(std::move(*done));
}

// The same for an operation of the store alone that answers the item it read or wrote.
template <class F>
async::Task<ApiResult<nlohmann::json>> with_agenda_store(std::shared_ptr<WebServerState> state, F operation) {
  auto job_for = [operation](const WebApiState&, const agenda::AgendaStore& opened) {
    return [opened, operation]() { return operation(opened); };
  };
  co_return co_await with_agenda_store(std::move(state), std::move(job_for), &item_answer);
}

// Restore under the store's lock: only a cancelled item comes back, with its next firing from now on.
Result<agenda::AgendaItem> restore_agenda_item(const agenda::AgendaStore& store, const std::string& id) {
  auto lock = store.lock();
  auto item = agenda::read_agenda_item_locked(store, lock, id);
  if (!item) return item;
  if (item->status != agenda::AgendaStatus::Cancelled) return fail("item is not cancelled, cannot restore");
  const auto now = store.now();
  const agenda::AgendaItem stored = *item;
  item->status = agenda::AgendaStatus::Active;
  item->updated_at = now;
  // A restore in the gap of a cancel brings back the firing that was due.
  agenda::set_next_fire_after_agenda_edit(stored, *item, now);
  if (Status written = agenda::write_agenda_item_locked(store, lock, *item); !written) return fail(written.error());
  return item;
}

struct OccurrenceAtRequest {
  std::string at;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("OccurrenceAtRequest", field("at", &OccurrenceAtRequest::at)).accept_array();
  }
};

// A non-negative decimal integer, else none.
std::optional<std::size_t> parse_limit(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}


using AtOperation = Result<agenda::AgendaItem> (*)(const agenda::AgendaStore&, std::string_view, agenda::UtcTime);

async::Task<net::ServerResponse> occurrence_at_route(std::shared_ptr<WebServerState> state, net::ServerRequest request,
                                                     AtOperation operation) {
  auto in = route_inputs<BodyOf<OccurrenceAtRequest>>(*state, request, "schedule_id");
  if (!in) co_return std::move(in.error());
  auto at = parse_rfc3339(in->input.at);
  if (!at)
    co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error("缺少或无效的 at 参数")));
  const std::string id = in->params[0];
  const agenda::UtcTime instant = *at;
  auto change = [id, instant, operation](const agenda::AgendaStore& store) { return operation(store, id, instant); };
  auto answer = co_await with_agenda_store(state, std::move(change));
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace

async::Task<net::ServerResponse> get_schedules_occurrences(std::shared_ptr<WebServerState> state,
                                                           net::ServerRequest request,
                                                           RouteInputs<QueryOf<OccurrenceListQuery>, 1> in) {
  std::size_t limit = 50;
  if (in.input.limit) {
    auto parsed = parse_limit(*in.input.limit);
    if (!parsed) co_return rejection_response(extract_detail::query_failure("limit: invalid digit found in string"));
    limit = *parsed;
  }
  ApiResult<nlohmann::json> answer = tl::unexpected(service_stopped_error());
  if (auto api = state->api) answer = co_await list_schedule_occurrences(api, in.params[0], limit);
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> post_schedules_occurrences_skip(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request) {
  co_return co_await occurrence_at_route(std::move(state), std::move(request), &agenda::skip_agenda_occurrence);
}

async::Task<net::ServerResponse> post_schedules_occurrences_unskip(std::shared_ptr<WebServerState> state,
                                                                   net::ServerRequest request) {
  co_return co_await occurrence_at_route(std::move(state), std::move(request), &agenda::unskip_agenda_occurrence);
}

async::Task<net::ServerResponse> get_schedules(std::shared_ptr<WebServerState> state, net::ServerRequest request) {
  // Only the filter's own keys are read, so other keys never make the query unreadable.
  net::ServerRequest known = request;
  if (known.query) known.query = visit_schedule_query_fields(*known.query);
  auto in = route_inputs<QueryOf<ScheduleListQuery>>(*state, known);
  if (!in) co_return std::move(in.error());
  auto filter = item_filter_from_query(in->input);
  if (!filter)
    co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error(filter.error().message())));
  auto load = [](const WebApiState& api, const agenda::AgendaStore& opened) {
    const auto store_root = conversation_store_root(api).value_or(std::filesystem::path());
    return [opened, store_root]() -> Result<std::vector<agenda::AgendaItem>> {
      auto items = agenda::load_all_agenda_items(opened);
      if (!items) return items;
      return settle_ended_schedules(opened, std::move(*items), store_root);
    };
  };
  auto list = [kept_by = *filter](std::vector<agenda::AgendaItem> items) {
    auto kept = schedule_filter(std::move(items), kept_by);
    // Newest change first; equal times keep the stored order.
    std::stable_sort(kept.begin(), kept.end(), [](const agenda::AgendaItem& a, const agenda::AgendaItem& b) {
      return a.updated_at > b.updated_at;
    });
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : kept) list.push_back(item_answer(item));
    return list;
  };
  auto answer = co_await with_agenda_store(state, std::move(load), std::move(list));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> get_schedules_by_schedule_id(std::shared_ptr<WebServerState> state,
                                                              net::ServerRequest request,
                                                              RouteInputs<NoInput, 1> in) {
  const std::string id = in.params[0];
  auto load = [id](const agenda::AgendaStore& store) { return agenda::load_agenda_item(store, id); };
  auto answer = co_await with_agenda_store(state, std::move(load));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> delete_schedules_by_schedule_id(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request,
                                                                 RouteInputs<NoInput, 1> in) {
  auto remove = [id = in.params[0]](const WebApiState& api, const agenda::AgendaStore& opened) {
    const std::filesystem::path user_root = opened.root().parent_path();
    // The conflict marker goes with the schedule, so a new one of the same id is not held back.
    auto storage = core(api).user_storage;
    return [opened, id, user_root, storage]() -> Result<bool> {
      auto removed = agenda::delete_agenda_item(opened, id);
      if (!removed) return removed;
      if (server::cloud_sync::validate_cloud_record_id(id))
        (void)server::cloud_sync::remove_file_if_exists(server::cloud_sync::execution_conflicts_dir(user_root, "schedule", id));
      // The local-execution marker goes whether or not an item was found; its failure is the answer,
      // although the item is gone already.
      auto paths = storage->require_paths();
      if (!paths) return fail(paths.error().message());
      if (Status cleared =
              server::cloud_sync::clear_local_execution_marker(paths->user_root, "schedule", id);
          !cleared)
        return fail(cleared.error().message());
      return removed;
    };
  };
  auto answer = co_await with_agenda_store(state, std::move(remove),
                                           [](bool removed) { return nlohmann::json(removed); });
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> post_schedules_cancel(std::shared_ptr<WebServerState> state,
                                                       net::ServerRequest request,
                                                       RouteInputs<NoInput, 1> in) {
  const std::string id = in.params[0];
  auto cancel = [id](const agenda::AgendaStore& store) {
    return agenda::mark_agenda_item_cancelled(store, id, store.now());
  };
  auto answer = co_await with_agenda_store(state, std::move(cancel));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> post_schedules_restore(std::shared_ptr<WebServerState> state,
                                                        net::ServerRequest request,
                                                        RouteInputs<NoInput, 1> in) {
  const std::string id = in.params[0];
  auto restore = [id](const agenda::AgendaStore& store) { return restore_agenda_item(store, id); };
  auto answer = co_await with_agenda_store(state, std::move(restore));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> post_schedules_runs(std::shared_ptr<WebServerState> state,
                                                     net::ServerRequest request, RouteInputs<NoInput, 1> in) {
  ApiResult<nlohmann::json> answer = tl::unexpected(service_stopped_error());
  if (auto api = state->api) {
    auto store = open_agenda_store(*api);
    if (!store) {
      answer = tl::unexpected(store.error());
    } else {
      const agenda::AgendaStore opened = *store;
      const std::string id = in.params[0];
      auto load = [opened, id] { return agenda::load_agenda_item(opened, id); };
      auto item = co_await async::run_blocking(std::move(load));
      if (!item) {
        answer = tl::unexpected(unprocessable_error(item.error().message()));
      } else {
        const auto now = store->now();
        auto run = co_await execute_schedule_run(api, std::move(*item), now, now, agenda::ScheduleTrigger::Manual);
        if (!run)
          answer = tl::unexpected(run.error());
        else if (run->empty())
          answer = tl::unexpected(unprocessable_error("定时任务运行返回无效记录 ID"));
        else
          answer = nlohmann::json{{"occurrenceId", *run}};
      }
    }
  }
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace tarvo::web_api
