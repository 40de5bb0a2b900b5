/*
 * Serves the list, create, read, edit and delete requests for employee records. Each handler packs
 * its work into a closure with its own copies of the id or body, and answer_blocking runs that
 * closure against the user's storage and turns the result or the refusal into one JSON response.
 * Handlers that take an id from the path check it before they build any work. Deleting goes beyond
 * the record: it also sends a change notice, clears the local execution marker and handles the
 * agenda items that refer to the employee.
 */
#include "web_api/employees/employee_record_routes.h"

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "runtime/agenda/agenda_ops.h"
#include "runtime/employee/employee_ops.h"
#include "runtime/employee/store.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/sync_state.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

using net::ServerRequest;
using net::ServerResponse;
using nlohmann::json;
using Answer = ApiResult<json>;
namespace employee = runtime::employee;

namespace {

// The overload decides the answer: an Error goes through the io mapping, while plain text becomes
// an unprocessable error whatever its cause.
Answer refused(const Error& error) { return tl::unexpected(api_error_from_io(error)); }
Answer refused(std::string message) { return tl::unexpected(unprocessable_error(std::move(message))); }

// Store work is file work: every route runs its whole operation on the blocking pool.
async::Task<ServerResponse> answer_blocking(std::shared_ptr<WebServerState> state, net::HttpHeaders headers,
                                            std::function<Answer(const storage::CurrentUserStorage&)> work) {
  // Without an api, or without user storage in it, the request is answered as not signed in and
  // the work never runs.
  std::shared_ptr<storage::CurrentUserStorage> storage =
      state->api ? core(*state->api).user_storage : nullptr;
  if (!storage) co_return api_json_response(*state, headers, refused(std::string(kNotSignedInText)));
  // The closure shares ownership of the storage, so the object lives until the pool thread is
  // finished with it, whatever happens to the state meanwhile.
  std::function<Answer()> run = [storage, work = std::move(work)]() { return work(*storage); };
  auto done = co_await async::run_blocking(std::move(run));
  // A failed `done` means that the pool delivered no answer; a refusal by the work itself arrives
  // inside `done` and passes through unchanged.
  Answer answer = done ? std::move(*done) : Answer(tl::unexpected(api_error_from_join(done.error())));
  co_return api_json_response(*state, headers, answer);
}

// {"request": body}, or {"id": id, "request": body}; built member by member so that no body shape can be
// taken for an initializer list.
json argument_object(std::optional<std::string> id, json body) {
  json args = json::object();
  // The id from the path sits beside the body, not inside it. An "id" member sent in the body ends
  // up under "request" and cannot replace the checked one.
  if (id) args["id"] = std::move(*id);
  args["request"] = std::move(body);
  return args;
}

// The id check every route with an id makes before the id reaches a path.
std::optional<ServerResponse> refuse_unsafe_id(const WebServerState& state, const net::HttpHeaders& headers,
                                               const std::string& id) {
  // Gives back a finished refusal for the handler to return, or nothing when the handler may go on
  // with the id.
  if (auto safe = server::cloud_sync::validate_cloud_record_id(id); !safe)
    return api_json_response(state, headers, refused(safe.error()));
  return std::nullopt;
}

// The record is removed before the change notice, the marker and the agenda items are dealt with,
// so a removal that fails leaves all three untouched. The caller must have checked the id already,
// and the function does file work, so it belongs on the blocking pool.
Answer delete_employee_everywhere(const storage::CurrentUserStorage& storage, const std::string& id,
                                  const std::function<Status(const std::filesystem::path&)>& remover) {
  auto store = employee::open_employee_store(storage);
  if (!store) return refused(store.error());
  // Set before delete_employee is given this store. Without a remover from the host, an empty
  // function is assigned.
  store->tree_remover = remover;
  // The record must exist; it proves the id and is not used further.
  if (auto found = employee::load_employee(*store, id); !found) return refused(found.error());
  if (auto removed = employee::delete_employee(*store, id); !removed) return refused(removed.error());
  employee::notify_employee_changed(*store, id);
  auto paths = storage.require_paths();
  if (!paths) return refused(std::string(kNotSignedInText));
  if (auto cleared = server::cloud_sync::clear_local_execution_marker(paths->user_root, "employee", id);
      !cleared)
    return refused(cleared.error());
  // Comes last, when the employee is already gone, and the answer does not depend on it.
  runtime::agenda::orphan_agenda_items_for_employee(storage, id);
  return json(true);
}

}  // namespace

async::Task<ServerResponse> get_employees(std::shared_ptr<WebServerState> state, ServerRequest request) {
  std::function<Answer(const storage::CurrentUserStorage&)> work =
      [](const storage::CurrentUserStorage& storage) -> Answer {
    auto store = employee::open_employee_store(storage);
    if (!store) return refused(store.error());
    auto records = employee::load_all_employees(*store);
    // One error from loading refuses the whole request; no partial list is sent.
    if (!records) return refused(records.error());
    // Created as an array on purpose: a default json value is null, so a user without employees
    // would get null and not [].
    json out = json::array();
    for (const auto& record : *records) out.push_back(employee::employee_record_to_value(record));
    return out;
  };
  co_return co_await answer_blocking(state, request.headers, std::move(work));
}

async::Task<ServerResponse> post_employees(std::shared_ptr<WebServerState> state, ServerRequest request,
                                           RouteInputs<BodyValue, 0> in) {
  // No id is passed along, so create_employee sees only "request"; the answer is the value it
  // returns.
  std::function<Answer(const storage::CurrentUserStorage&)> work =
      [args = argument_object(std::nullopt, std::move(in.input))](
          const storage::CurrentUserStorage& storage) -> Answer {
    auto created = employee::create_employee(storage, args);
    if (!created) return refused(created.error());
    return std::move(*created);
  };
  co_return co_await answer_blocking(state, request.headers, std::move(work));
}

async::Task<ServerResponse> get_employees_by_employee_id(std::shared_ptr<WebServerState> state,
                                                         ServerRequest request, RouteInputs<NoInput, 1> in) {
  std::string id = std::move(in.params[0]);
  if (auto unsafe = refuse_unsafe_id(*state, request.headers, id)) co_return std::move(*unsafe);
  std::function<Answer(const storage::CurrentUserStorage&)> work =
      [id](const storage::CurrentUserStorage& storage) -> Answer {
    auto store = employee::open_employee_store(storage);
    if (!store) return refused(store.error());
    auto record = employee::load_employee(*store, id);
    if (!record) return refused(record.error());
    return employee::employee_record_to_value(*record);
  };
  co_return co_await answer_blocking(state, request.headers, std::move(work));
}

async::Task<ServerResponse> patch_employees_by_employee_id(std::shared_ptr<WebServerState> state,
                                                           ServerRequest request,
                                                           RouteInputs<BodyValue, 1> in) {
  std::string id = std::move(in.params[0]);
  if (auto unsafe = refuse_unsafe_id(*state, request.headers, id)) co_return std::move(*unsafe);
  // The edit's instant is read where the work runs, from the clock the scheduler's passes use too.
  const async::Clock* clock = state->api ? core(*state->api).edit_clock : nullptr;
  std::function<Answer(const storage::CurrentUserStorage&)> work =
      [args = argument_object(id, std::move(in.input)),
       clock](const storage::CurrentUserStorage& storage) -> Answer {
    employee::EmployeeOpsOptions options;
    // Without an edit clock, options.now keeps its own default. The clock is captured as a plain
    // pointer, so it has to outlive work still queued on the pool.
    if (clock) options.now = [clock] { return clock->wall_now(); };
    auto updated = employee::update_employee(storage, args, options);
    if (!updated) return refused(updated.error());
    return std::move(*updated);
  };
  co_return co_await answer_blocking(state, request.headers, std::move(work));
}

async::Task<ServerResponse> delete_employees_by_employee_id(std::shared_ptr<WebServerState> state,
                                                            ServerRequest request,
                                                            RouteInputs<NoInput, 1> in) {
  std::string id = std::move(in.params[0]);
  if (auto unsafe = refuse_unsafe_id(*state, request.headers, id)) co_return std::move(*unsafe);
  // Fetched before the work leaves for the pool and copied into the closure, so the work does not
  // reach back into the state. Without an api it stays empty, which has no effect because
  // answer_blocking then refuses before running the work.
  std::function<Status(const std::filesystem::path&)> remover =
      state->api ? host_services(*state->api).employee_folder_remover : nullptr;
  std::function<Answer(const storage::CurrentUserStorage&)> work =
      [id, remover](const storage::CurrentUserStorage& storage) -> Answer {
    return delete_employee_everywhere(storage, id, remover);
  };
  co_return co_await answer_blocking(state, request.headers, std::move(work));
}

}  // namespace tarvo::web_api
