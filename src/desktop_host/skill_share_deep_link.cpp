/*
 * Takes links that open a shared skill from the system to the program's front end. A report of
 * opened URLs is checked as a whole, then each link is stored in the pending slot, the main window
 * is shown and an event is emitted. The slot serves a listener that was not there for the event:
 * it can take the link later, once. A mutex guards the slot, so store and take may come from
 * different threads.
 */
#include "desktop_host/skill_share_deep_link.h"

#include <vector>

#include "desktop_host/app_menu.h"
#include "logging/logging.h"
#include "platform/url.h"
#include "server/skills/share_link.h"

namespace tarvo::desktop_host {

namespace {
constexpr const char* kTarget = "app_lib::skill_share_deep_link";
}

nlohmann::ordered_json SkillShareDeepLinkPayload::to_json() const {
  nlohmann::ordered_json j;
  j["storageId"] = storage_id;
  j["rawUrl"] = raw_url;
  return j;
}

// An earlier link that nobody has taken yet is overwritten without notice.
bool SkillShareDeepLinkState::store(SkillShareDeepLinkPayload payload) {
  std::lock_guard lock(mu_);
  if (poisoned_) return false;
  pending_ = std::move(payload);
  return true;
}

std::optional<SkillShareDeepLinkPayload> SkillShareDeepLinkState::take() {
  std::lock_guard lock(mu_);
  if (poisoned_) return std::nullopt;
  // Reading and emptying happen under one lock, so two callers cannot both receive the same link.
  return std::exchange(pending_, std::nullopt);
}

// Nothing in the class clears the flag again, so the slot stays unusable for the rest of the
// object's life.
void SkillShareDeepLinkState::poison() {
  std::lock_guard lock(mu_);
  poisoned_ = true;
}

void skill_share_deep_link_received(platform::desktop::DesktopShell& app, SkillShareDeepLinkState& state,
                                    const std::string& url) {
  auto id = server::skills::extract_skill_share_id(url);
  if (!id) {
    TLOG_WARN(kTarget, "[skill-share-deep-link] ignored invalid url: {}", url);
    return;
  }
  SkillShareDeepLinkPayload payload{*id, url};
  // The link is stored before the event goes out, so a listener that answers the event with a take
  // finds it. A failed store is only logged, since the event carries the same payload.
  if (!state.store(payload))
    TLOG_WARN(kTarget, "[skill-share-deep-link] failed to lock pending state: {}", "poisoned lock");
  show_main_window(app);
  if (auto sent = app.emit("skill-share:deep-link", payload.to_json()); !sent)
    TLOG_WARN(kTarget, "[skill-share-deep-link] failed to emit event: {}", sent.error().full_text());
}

void handle_open_url_event(platform::desktop::DesktopShell& app, SkillShareDeepLinkState& state,
                           const std::string& report) {
  // With exceptions switched off, malformed JSON gives a discarded value, which is not an array
  // and ends the call on the next line.
  auto parsed = nlohmann::json::parse(report, nullptr, false);
  if (!parsed.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : parsed) {
    if (!element.is_string()) return;
    const std::string text = element.get<std::string>();
    // Absolute: a scheme before ":"; the rest is the parser's to refuse.
    if (!platform::parse_url(text) || text.find(':') == std::string::npos) return;
    urls.push_back(text);
  }
  // Handling starts only after every element has passed. Two valid links emit two events, while
  // the slot ends up holding the second.
  for (const auto& url : urls) skill_share_deep_link_received(app, state, url);
}

nlohmann::ordered_json take_pending_skill_share_deep_link(SkillShareDeepLinkState& state) {
  auto pending = state.take();
  return pending ? pending->to_json() : nlohmann::ordered_json(nullptr);
}

}  // namespace tarvo::desktop_host
