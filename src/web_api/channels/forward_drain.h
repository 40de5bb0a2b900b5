#pragma once
// A turn's wait for its platform's forwarding loop to have handled every event its run sent: a marker goes
// behind them on the same channel, and the loop answers it when it gets there. The turn judges what reached
// the chat (streamed or not, ended or not) only then, so a loop that lags under load never has the turn send
// the whole answer into a card the stream is still filling, nor a second card after it.
#include <functional>
#include <string>

#include "common/async/channel_fwd.h"
#include "common/async/task_fwd.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

inline constexpr const char* kImForwardDrainEvent = "im:forward-drain";

// True once the loop that reads `events` reached the marker; false when it could not be sent, when the loop
// did not get there within kImStreamEndWait, or as soon as `wanted` (asked now and then) says the wait is
// no longer wanted (the channel was stopped, and its loop with it).
async::Task<bool> drain_im_forwarding(async::Sender<HostEvent> events, std::string conversation_id,
                                      std::function<async::Task<bool>()> wanted = {});
// For a forwarding loop: whether `event` is a drain's marker (answered here; it goes no further).
bool answer_im_forward_drain(const HostEvent& event);

}  // namespace tarvo::web_api
