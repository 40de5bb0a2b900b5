#include "web_api/channels/forward_drain.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "common/async/channel.h"
#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "logging/logging.h"
#include "web_api/channels/im_turns.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api";

// The drains waiting for their marker, over every server of the process (ids never repeat).
struct Drains {
  std::mutex mutex;
  std::uint64_t next = 1;                                       // guarded by mutex
  std::map<std::uint64_t, async::OneshotSender<bool>> waiting;  // guarded by mutex
};

Drains& drains() {
  static Drains all;
  return all;
}

}  // namespace

async::Task<bool> drain_im_forwarding(async::Sender<HostEvent> events, std::string conversation_id,
                                      std::function<async::Task<bool>()> wanted) {
  auto [tx, rx] = async::make_oneshot<bool>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(drains().mutex);
    id = drains().next++;
    drains().waiting.emplace(id, std::move(tx));
  }
  if (!events.try_send(
          HostEvent{kImForwardDrainEvent, {{"conversationId", conversation_id}, {"drain", id}}})) {
    std::lock_guard lock(drains().mutex);
    drains().waiting.erase(id);
    co_return false;
  }
  // A loop that was stopped never answers (its queue went with it): the wait looks now and then whether it
  // is still wanted.
  constexpr std::chrono::milliseconds kLookAgain{200};
  const auto deadline = std::chrono::steady_clock::now() + kImStreamEndWait;
  std::string why = "no answer in time";
  while (std::chrono::steady_clock::now() < deadline) {
    auto reached = co_await async::with_timeout(rx.receive(), kLookAgain);
    if (reached) co_return *reached;
    if (!async::is_timeout(reached.error())) {
      why = reached.error().message();
      break;
    }
    if (wanted) {
      const bool still = co_await wanted();
      if (!still) {
        why = "no longer wanted";
        break;
      }
    }
  }
  {
    std::lock_guard lock(drains().mutex);
    drains().waiting.erase(id);
  }
  TLOG_WARN(kTarget, "[web-api] IM replies of session={} not drained: {}", conversation_id, why);
  co_return false;
}

bool answer_im_forward_drain(const HostEvent& event) {
  if (event.name != kImForwardDrainEvent) return false;
  auto id = event.payload.find("drain");
  if (id == event.payload.end() || !id->is_number_unsigned()) return true;
  std::optional<async::OneshotSender<bool>> waiting;
  {
    std::lock_guard lock(drains().mutex);
    auto it = drains().waiting.find(id->get<std::uint64_t>());
    if (it == drains().waiting.end()) return true;
    waiting.emplace(std::move(it->second));
    drains().waiting.erase(it);
  }
  (void)waiting->send(true);
  return true;
}

}  // namespace tarvo::web_api
