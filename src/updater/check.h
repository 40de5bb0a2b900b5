#pragma once
// The update check's reading of a manifest and its choice between the channels: the manifest's offer for
// this platform when it is strictly newer than the running program, and on the beta channel the beta offer
// only when it is strictly newer than the stable one. The fetch of the manifests is the caller's.
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "updater/semver.h"

namespace tarvo::updater {

// The keys this build looks for in "platforms", in their order.
inline constexpr const char* kPlatformKeys[] = {"linux-x86_64"};

struct AvailableUpdate {
  std::string version;              // semantic-version text, no leading "v"
  std::optional<std::string> body;  // the manifest's notes
  std::string url;
  std::string source;  // "stable" or "beta"
  std::string signature;
};

// {"version", "body", "url", "source"} in this order.
nlohmann::ordered_json serialize_available_update(const AvailableUpdate& update);

// The offer of one manifest, none when it is not newer than `running`; the platform is looked up first.
Result<std::optional<AvailableUpdate>> read_manifest_offer(const nlohmann::json& manifest,
                                                           std::span<const char* const> platform_keys,
                                                           const SemVer& running, const std::string& source);

using ChannelAnswer = Result<std::optional<AvailableUpdate>>;
// The beta channel's answer from the two checks, stable first.
ChannelAnswer choose_beta_answer(const ChannelAnswer& stable, const ChannelAnswer& beta);

}  // namespace tarvo::updater
