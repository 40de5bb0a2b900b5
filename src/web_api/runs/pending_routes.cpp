#include "web_api/runs/pending_routes.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "web_api/channels/channel_descriptor.h"
#include "web_api/channels/im_turns.h"
#include "runtime/pending/pending_queue.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_routes.h"
#include "web_api/runs/run_slots.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_conversations_pending_items(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request,
                                                                 RouteInputs<NoInput, 1> in) {
  auto& [conversation_id] = in.params;
  auto session_id = require_string_param(nlohmann::json{{"sessionId", conversation_id}}, "sessionId");
  if (!session_id) co_return api_json_response(*state, request.headers, tl::unexpected(session_id.error()));

  std::shared_ptr<runtime::pending::PendingQueueManager> queue =
      state->api ? run_slots(*state->api).pending_queue : nullptr;
  std::vector<runtime::events::PendingItem> items;
  // Another account's queue answers as an empty one.
  if (queue) {
    auto read = [api = state->api, id = *session_id] { return is_signed_in_accounts_conversation(*api, id); };
    auto owned = co_await async::run_blocking(std::move(read));
    if (owned && *owned) items = queue->pending_items_snapshot(*session_id);
  }
  ApiResult<nlohmann::json> answer;
  try {
    answer = runtime::events::serialize_PendingItems(items);
  } catch (const std::exception& e) {
    answer = tl::unexpected(api_error_from_json(Error(e.what())));
  }
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<Status> restore_web_pending_queue(std::shared_ptr<WebApiState> api) {
  if (!api || !run_slots(*api).pending_queue) co_return Status{};
  // The platforms' parts of the IM road come with the channel list: in before a restored item is told or run.
  (void)im_channel_descriptors();
  // What an earlier version noted of an IM message beside its delivery records is read once, onto them.
  run_slots(*api).pending_queue->set_restored_metadata_upgrade(im_restored_metadata);
  // An IM message whose turn was cut off by the stop is told in its chat that it failed.
  async::Executor executor = co_await boost::asio::this_coro::executor;
  std::weak_ptr<WebApiState> weak = api;
  run_slots(*api).pending_queue->set_interrupted_listener(
      [executor, weak](const std::string& session_id, const runtime::events::PendingItem& item) {
        // The app's own message has nobody to tell: it leaves the file at once. A chat's stays until told.
        if (!std::holds_alternative<runtime::events::output_binding::Im>(item.output_binding)) {
          if (auto state = weak.lock(); state && run_slots(*state).pending_queue)
            run_slots(*state).pending_queue->settle_pending_items(session_id, {item.id});
          return;
        }
        (void)async::spawn(executor, tell_interrupted_im_item(weak, item));
      });
  co_return co_await run_slots(*api).pending_queue->restore_pending_queue();
}

}  // namespace tarvo::web_api
