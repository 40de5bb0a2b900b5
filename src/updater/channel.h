#pragma once
// The two update channels and where their manifests live: "<base>/tarvo/update.json" for stable and
// "<base>/tarvo/beta/update.json" for beta, the base read from TARVO_UPDATER_BASE_URL, else the build's.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::updater {

enum class UpdateChannel { Stable, Beta };

// Exactly "stable" or "beta"; anything else (also "Beta") is none.
std::optional<UpdateChannel> parse_update_channel(std::string_view text);
// "stable" / "beta", as the answers write it.
std::string_view channel_name(UpdateChannel channel);
// "Stable" / "Beta", as the log lines write it.
std::string_view channel_log_name(UpdateChannel channel);

// The update service's base address, without a trailing slash.
std::string updater_base_url();
std::string manifest_url(std::string_view base_url, UpdateChannel channel);

}  // namespace tarvo::updater
