#include "updater/channel.h"

#include "platform/environment.h"

#ifndef TARVO_DEFAULT_UPDATER_BASE_URL
#define TARVO_DEFAULT_UPDATER_BASE_URL ""
#endif

namespace tarvo::updater {

std::optional<UpdateChannel> parse_update_channel(std::string_view text) {
  if (text == "stable") return UpdateChannel::Stable;
  if (text == "beta") return UpdateChannel::Beta;
  return std::nullopt;
}

std::string_view channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::Stable ? "stable" : "beta";
}

std::string_view channel_log_name(UpdateChannel channel) {
  return channel == UpdateChannel::Stable ? "Stable" : "Beta";
}

std::string updater_base_url() {
  auto set = platform::env_var("TARVO_UPDATER_BASE_URL");
  std::string base = set && !set->empty() ? *set : std::string(TARVO_DEFAULT_UPDATER_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string manifest_url(std::string_view base_url, UpdateChannel channel) {
  return std::string(base_url) +
         (channel == UpdateChannel::Stable ? "/tarvo/update.json" : "/tarvo/beta/update.json");
}

}  // namespace tarvo::updater
