#pragma once
// What the platform-independent channel code asks of one IM platform, so that it never names one: its
// names, its connector's capability record and what its stored config.json gives (the card, the enabled
// flag, the secret). Each platform fills its own in its folder (connector/im/<platform>/platform.cpp) and
// im_platform_descriptors() gives one for each platform of the one list (connector/im/im_platform_list.h).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/im_platform_list.h"

namespace tarvo::connector::im::shared {

struct ImPlatformDescriptor {
  runtime::events::ImPlatform platform;
  // "DingTalk", "WeCom", ...: the name in log lines and connector errors.
  const char* display_name = "";
  // "钉钉", "企业微信", ...: the name the page gives it (its card, its switch, its conversations).
  const char* card_name = "";
  // The name in the config store's messages ("<Name> channel is not configured"); WeCom spells it "Wecom".
  const char* store_name = "";
  // The error of a secret marked SecureStorage while no master key is loaded.
  const char* secret_unavailable_text = "";
  ImConnectorCapabilities capabilities;
  // Its place among the cards of GET /channels (smaller first).
  int view_position = 0;
  // A message for a conversation whose turn still runs is answered with the busy notice and kept nowhere
  // (otherwise it is queued behind the turn).
  bool answers_busy_with_notice = false;
  // Each reply goes through the address its own message came with, and none names another message: a
  // drained queue answers each of its messages in a turn of its own rather than several in one answer.
  bool answers_each_message = false;
  // What it offers a send whose answer a stop lost (a key it shows one message per, a way to read back what
  // it took): the delivery ledger settles such a send by it.
  DeliveryTraits delivery;

  // The card from the stored record and the runtime state; fails with the loader's or the secret's error.
  Result<ChannelStatusView> (*build_status)(const ChannelsRoot& root, ChannelState state,
                                            std::optional<std::string> last_error) = nullptr;
  // The stored `enabled` flag; none when nothing is stored.
  Result<std::optional<bool>> (*stored_enabled)(const std::filesystem::path& channels_dir) = nullptr;
  // Writes the stored record back with `enabled` switched; "<Name> channel is not configured" when nothing
  // is stored.
  Status (*write_enabled)(const std::filesystem::path& channels_dir, bool enabled) = nullptr;
  // The stored secret in plain text; none for a platform whose secret is never shown.
  Result<std::string> (*reveal_secret)(const ChannelsRoot& root) = nullptr;
};

// What a descriptor is made of for a record of config_store.h (one with `enabled`, `metadata` and a
// secret in `credentials`).
// RFC 3339 now, as `updatedAt` is written.
std::string stored_config_now();
// The card of such a record: unconfigured without one, the loader's or the secret's error, else configured
// with the summary `view(record, secret)` makes.
template <class Config, class View>
Result<ChannelStatusView> stored_config_status(Result<std::optional<Config>> loaded, const ChannelsRoot& root,
                                               ChannelState state, std::optional<std::string> last_error,
                                               View view) {
  return channel_status_of(std::move(loaded), Config::kPlatform,
                           [&](const Config& c) -> Result<ChannelStatusView> {
                             auto secret = resolve_channel_secret(root.master_key, c);
                             if (!secret) return tl::unexpected(secret.error());
                             return configured_channel_status(Config::kPlatform, c.enabled, state,
                                                              view(c, std::string_view(*secret)),
                                                              std::move(last_error));
                           });
}
template <class Config>
Result<std::optional<bool>> stored_enabled_of(Result<std::optional<Config>> loaded) {
  if (!loaded) return tl::unexpected(loaded.error());
  if (!*loaded) return std::optional<bool>();
  return std::optional<bool>((*loaded)->enabled);
}
// Switches `enabled`, sets `updatedAt` to now and saves through `save`.
template <class Config, class Save>
Status write_enabled_of(const std::filesystem::path& channels_dir, Result<std::optional<Config>> loaded,
                        bool enabled, Save save) {
  if (!loaded) return tl::unexpected(loaded.error());
  if (!*loaded) return fail(channel_not_configured_text(Config::kPlatform));
  Config config = std::move(**loaded);
  config.enabled = enabled;
  config.metadata.updated_at = stored_config_now();
  return save(channels_dir, config);
}
template <class Config>
Result<std::string> revealed_secret_of(Result<std::optional<Config>> loaded, const ChannelsRoot& root) {
  auto configured = with_channel_secret(std::move(loaded), root.master_key);
  if (!configured) return tl::unexpected(std::move(configured.error()));
  return std::move(configured->secret);
}
// The card, the flag's read and write (and, when `with_secret`, the secret's reveal) of a platform whose
// stored record loads and saves with these two; `View` (captureless) makes the card's config of a record.
template <auto Load, auto Save, class View>
void use_stored_config_hooks(ImPlatformDescriptor& d, bool with_secret, View) {
  d.build_status = [](const ChannelsRoot& root, ChannelState state, std::optional<std::string> last_error) {
    return stored_config_status(Load(root.channels_dir), root, state, std::move(last_error), View{});
  };
  d.stored_enabled = [](const std::filesystem::path& channels_dir) {
    return stored_enabled_of(Load(channels_dir));
  };
  d.write_enabled = [](const std::filesystem::path& channels_dir, bool enabled) {
    return write_enabled_of(channels_dir, Load(channels_dir), enabled, Save);
  };
  if (with_secret)
    d.reveal_secret = [](const ChannelsRoot& root) {
      return revealed_secret_of(Load(root.channels_dir), root);
    };
}
// Every platform of the one list (connector/im/im_platform_list.h), then any a test added.
const std::vector<ImPlatformDescriptor>& im_platform_descriptors();
// Adds a platform after the listed ones and registers its id (a test's own platform). Only before anything
// keeps per-platform state: what was made per platform before does not grow.
void add_im_platform_descriptor(ImPlatformDescriptor descriptor);
// Takes an added platform off the list and its id off the registry again.
void remove_im_platform_descriptor(runtime::events::ImPlatform platform);
// The platform's entry in that list.
const ImPlatformDescriptor& im_platform_descriptor(runtime::events::ImPlatform platform);
}  // namespace tarvo::connector::im::shared
