#include "web_api/channels/dingtalk/dingtalk_forwarding.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/dingtalk/card_streaming.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/shared/interaction_prompt.h"
#include "logging/logging.h"
#include "web_api/channels/event_fields.h"
#include "web_api/channels/forward_drain.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
constexpr const char* kTarget = "app_lib::web_api::channels::dingtalk";

std::string trimmed_member(const nlohmann::json& payload, const char* key) {
  return std::string(unicode::trim(event_text_member(payload, key).value_or("")));
}

bool forwarded(const std::string& name) {
  return name == "streaming:delta" || name == "streaming:done" || name == "streaming:error" ||
         name == "permission:ask" || name == "interaction:required";
}

// The follow-up ask of a prompt event, or none (logged) when a required member is missing.
std::optional<im::dingtalk::CardAsk> ask_of(const HostEvent& event, const std::string& conversation_id) {
  const std::string run_id = trimmed_member(event.payload, "runId");
  auto prompt = im::shared::render_interaction_prompt_text(event.name, event.payload);
  const std::string tool_call_id = trimmed_member(event.payload, "toolCallId");
  const std::string interaction_id = trimmed_member(event.payload, "interactionId");
  const std::string key = interaction_id.empty() ? tool_call_id : interaction_id;
  const bool interaction = event.name == "interaction:required";
  if (run_id.empty() || !prompt || (interaction ? key.empty() : tool_call_id.empty())) {
    TLOG_WARN(kTarget, "[web-api] DingTalk pending event missing required fields session={}",
              conversation_id);
    return std::nullopt;
  }
  return im::dingtalk::CardAsk{conversation_id, run_id, std::move(*prompt), tool_call_id, key};
}

void report(const Status& done) {
  if (!done) TLOG_WARN(kTarget, "[web-api] DingTalk reply forwarding failed: {}", done.error().message());
}

}  // namespace

async::Task<void> forward_dingtalk_replies(async::Receiver<HostEvent> events,
                                           std::shared_ptr<im::dingtalk::ReplyManager> manager,
                                           std::shared_ptr<DingtalkStreamedSessions> streamed) {
  while (auto event = co_await events.receive()) {
    if (answer_im_forward_drain(*event)) continue;
    if (!event->payload.is_object()) continue;
    auto conversation_id = event_text_member(event->payload, "conversationId");
    if (!conversation_id) continue;
    auto run_id = event_text_member(event->payload, "runId");
    if (!run_id) {
      TLOG_WARN(kTarget, "[web-api] DingTalk event missing runId session={}", *conversation_id);
      continue;
    }
    if (!forwarded(event->name)) continue;
    co_await im::dingtalk::dingtalk_recall_thinking(manager, *conversation_id, *run_id);
    if (event->name == "streaming:delta") {
      auto delta = event_text_member(event->payload, "delta");
      if (!delta) continue;
      // The stream began on the channel this one replaced (switched off and on under the turn): a card of
      // its tail here would show a fragment, and finish empty on its end. That turn's end gives the whole
      // answer to this channel instead.
      if (!begin_suppressed_stream(*streamed, *conversation_id, manager.get())) continue;
      Status carried =
          co_await im::dingtalk::run_bound_reply(manager, *conversation_id, *run_id, *delta, false);
      suppressed_stream_carried(*streamed, *conversation_id, *delta, static_cast<bool>(carried));
      report(carried);
      // No card took the text (the channel restarted under a restored turn): the turn's end sends the
      // answer itself.
      if (!co_await im::dingtalk::has_bound_card(manager, *conversation_id, *run_id)) {
        try {
          std::lock_guard lock(streamed->mutex);
          streamed->sessions.erase(*conversation_id);
        } catch (const std::system_error&) {
        }
      }
    } else if ((event->name == "streaming:done" || event->name == "streaming:error") &&
               suppressed_stream_began_elsewhere(*streamed, *conversation_id, manager.get())) {
      // Its end or failure is no card of this channel's either.
      end_suppressed_stream(*streamed, *conversation_id, false);
    } else if (event->name == "streaming:done") {
      // A finish the platform refused leaves the card streaming in the chat: the stream has not reached it,
      // and the turn's item stays on file for the next start to tell, with the answer it then finishes.
      co_await note_suppressed_stream_answer(streamed, *conversation_id);
      // A group the robot was removed from refuses the finish for good: nobody there waits for it.
      Status finished = co_await im::dingtalk::run_bound_reply(manager, *conversation_id, *run_id, "", true);
      report(finished);
      const bool ended = finished || co_await im::dingtalk::chat_refuses(manager, *conversation_id);
      co_await end_suppressed_stream_noted(streamed, *conversation_id, ended);
    } else if (event->name == "streaming:error") {
      // A card that is gone (the channel's stop emptied the manager under the stream) was closed by nobody:
      // the chat shows no failure, and the turn's item stays for the one that tells it.
      const bool carded = co_await im::dingtalk::has_session_card(manager, *conversation_id);
      const bool closed = (carded && co_await im::dingtalk::fail_card(manager, *conversation_id)) ||
                          co_await im::dingtalk::chat_refuses(manager, *conversation_id);
      co_await end_suppressed_stream_noted(streamed, *conversation_id, closed);
    } else if (auto ask = ask_of(*event, *conversation_id)) {
      co_await im::dingtalk::deliver_follow_up_ask_card(manager, std::move(*ask));
    }
  }
}

}  // namespace tarvo::web_api
