#pragma once
// Links of the "tarvo" scheme that open a shared skill: the one pending link, its handling and its take.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop_shell.h"

namespace tarvo::desktop_host {

struct SkillShareDeepLinkPayload {
  std::string storage_id;
  std::string raw_url;
  // {"storageId", "rawUrl"}
  nlohmann::ordered_json to_json() const;
  bool operator==(const SkillShareDeepLinkPayload&) const = default;
};

// One slot, newest wins. `poisoned` stands for a holder that failed while it held the lock: the store is
// skipped and the take answers nothing.
class SkillShareDeepLinkState {
 public:
  bool store(SkillShareDeepLinkPayload payload);
  std::optional<SkillShareDeepLinkPayload> take();
  void poison();

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::optional<SkillShareDeepLinkPayload> pending_;
};

void skill_share_deep_link_received(platform::desktop::DesktopShell& app, SkillShareDeepLinkState& state,
                                    const std::string& url);
// The deep-link facility's report: a JSON array of absolute URLs; anything else drops the whole report.
void handle_open_url_event(platform::desktop::DesktopShell& app, SkillShareDeepLinkState& state,
                           const std::string& report);
// The command's answer: the payload, or null.
nlohmann::ordered_json take_pending_skill_share_deep_link(SkillShareDeepLinkState& state);

}  // namespace tarvo::desktop_host
