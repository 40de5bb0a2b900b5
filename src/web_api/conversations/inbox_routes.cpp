/*
 * Answers the inbox requests: listing entries, counting the unread ones, and marking one entry or
 * all of an employee's entries read. Each handler packs its inputs into a work function and hands
 * it to answer_with_store, which opens the signed-in user's store, runs the work through
 * run_blocking and turns the value or error into a JSON response. The store is made anew for each
 * request, so the handlers share no state of their own.
 */
#include "web_api/conversations/inbox_routes.h"

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/cancel_token.h"
#include "common/digits.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_routes.h"
#include "web_api/http/extractors.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

using net::ServerRequest;
using net::ServerResponse;
using nlohmann::json;
using runtime::employee::InboxStore;
using Answer = ApiResult<json>;

namespace {

constexpr std::uint64_t kDefaultLimit = 100;

}  // namespace

// Both fields stay empty when the query does not name them; the default limit is applied later, by
// get_inbox.
tl::expected<InboxQuery, Rejection> inbox_query(const ServerRequest& request) {
  auto object = query_object(request);
  if (!object) return tl::unexpected(object.error());
  InboxQuery query;
  if (auto it = object->find("employeeId"); it != object->end()) query.employee_id = it->get<std::string>();
  if (auto it = object->find("limit"); it != object->end()) {
    const std::string text = it->get<std::string>();
    // The test that follows asks whether a number was read, not whether it is zero: "25" gives 25
    // and "0" gives 0, while "abc" leaves the field empty and rejects the request.
    query.limit = parse_unsigned<std::uint64_t>(text);
    if (!query.limit)
      return tl::unexpected(extract_detail::query_failure("limit: invalid value: string \"" + text +
                                                          "\", expected an unsigned 64-bit integer"));
  }
  return query;
}

namespace {

Answer from_error(const Error& error) { return tl::unexpected(api_error_from_io(error)); }

// The shared path of the handlers. Sign-in failures are answered before any blocking work is
// started.
async::Task<ServerResponse> answer_with_store(std::shared_ptr<WebServerState> state, net::HttpHeaders headers,
                                              std::function<Answer(const InboxStore&)> work) {
  if (!state->api) co_return api_json_response(*state, headers, tl::unexpected(not_signed_in_error()));
  auto store = require_employees_dir(*state->api);
  if (!store) co_return api_json_response(*state, headers, tl::unexpected(store.error()));
  // The store and the work are moved into the function, so it owns all it needs on the blocking
  // side.
  std::function<Answer()> run = [inbox = std::move(*store), work = std::move(work)]() { return work(inbox); };
  CancelToken token;
  auto done = co_await async::run_blocking(std::move(run), token);
  // The outer result tells whether the run itself completed, the inner Answer what the work said;
  // a failed run is turned into an Answer so that both leave by the same response.
  Answer answer = done ? std::move(*done) : Answer(tl::unexpected(api_error_from_join(done.error())));
  co_return api_json_response(*state, headers, answer);
}

}  // namespace

// Having no user storage and having no paths for the user give the same error. Nothing here checks
// that the folder exists.
ApiResult<InboxStore> require_employees_dir(const WebApiState& state) {
  if (!core(state).user_storage) return tl::unexpected(not_signed_in_error());
  auto paths = core(state).user_storage->require_paths();
  if (!paths) return tl::unexpected(not_signed_in_error());
  return InboxStore(paths->user_root / "employees");
}

async::Task<ServerResponse> get_inbox(std::shared_ptr<WebServerState> state, ServerRequest request,
                                      InboxQueryInput in) {
  std::function<Answer(const InboxStore&)> work =
      [q = std::move(in.input)](const InboxStore& inbox) -> Answer {
    // Only an absent limit becomes 100; an explicit 0 is passed on as 0.
    auto entries = inbox.list_entries(q.employee_id, q.limit.value_or(kDefaultLimit));
    if (!entries) return from_error(entries.error());
    json out = json::array();
    // Entries go through their own serializer and are parsed back, so the field names sent are the
    // ones that serializer writes.
    for (const auto& e : *entries) out.push_back(json::parse(runtime::employee::serialize_InboxEntry(e)));
    return out;
  };
  co_return co_await answer_with_store(state, request.headers, std::move(work));
}

async::Task<ServerResponse> get_inbox_unread_count(std::shared_ptr<WebServerState> state,
                                                   ServerRequest request, InboxQueryInput in) {
  std::function<Answer(const InboxStore&)> work =
      [q = std::move(in.input)](const InboxStore& inbox) -> Answer {
    // Without an employeeId the empty optional is handed to the store as it is; the limit plays no
    // part in the count.
    auto count = inbox.unread_count(q.employee_id);
    if (!count) return from_error(count.error());
    return json(*count);
  };
  co_return co_await answer_with_store(state, request.headers, std::move(work));
}

// The path parameters come in the order employee, entry. Only a store error becomes an error
// response; the value mark_read returns is otherwise sent unchanged.
async::Task<ServerResponse> post_inbox_read(std::shared_ptr<WebServerState> state, ServerRequest request,
                                            RouteInputs<NoInput, 2> in) {
  std::function<Answer(const InboxStore&)> work =
      [employee = std::move(in.params[0]),
       entry = std::move(in.params[1])](const InboxStore& inbox) -> Answer {
    auto found = inbox.mark_read(employee, entry);
    if (!found) return from_error(found.error());
    return json(*found);
  };
  co_return co_await answer_with_store(state, request.headers, std::move(work));
}

async::Task<ServerResponse> post_inbox_read_all(std::shared_ptr<WebServerState> state, ServerRequest request,
                                                RouteInputs<NoInput, 1> in) {
  std::function<Answer(const InboxStore&)> work =
      [employee = std::move(in.params[0])](const InboxStore& inbox) -> Answer {
    // The employee comes from the path here, so unlike the two reading routes this one cannot run
    // without naming one.
    auto marked = inbox.mark_all_read(employee);
    if (!marked) return from_error(marked.error());
    return json(*marked);
  };
  co_return co_await answer_with_store(state, request.headers, std::move(work));
}

}  // namespace tarvo::web_api
