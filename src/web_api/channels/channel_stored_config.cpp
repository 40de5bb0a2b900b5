/*
 * Reads, switches and removes a platform's stored configuration, with reads and writes going
 * through that platform's descriptor so that no platform needs a case of its own here.
 */
#include "web_api/channels/channel_stored_config.h"

#include <system_error>

#include "connector/im/shared/config_store.h"
#include "connector/im/shared/platform_descriptor.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
using runtime::events::ImPlatform;

}  // namespace

Result<std::optional<bool>> stored_channel_enabled(const std::filesystem::path& channels_dir,
                                                   ImPlatform platform) {
  return im::shared::im_platform_descriptor(platform).stored_enabled(channels_dir);
}

Status set_channel_enabled(const im::shared::ChannelsRoot& root, ImPlatform platform, bool enabled) {
  Status written = im::shared::im_platform_descriptor(platform).write_enabled(root.channels_dir, enabled);
  if (!written) return written;
  auto view = im::shared::build_channel_status(
      root, platform, enabled ? im::shared::ChannelState::Connecting : im::shared::ChannelState::Disconnected, std::nullopt);
  // The view is built only to see whether it can be, then dropped. When it cannot, the caller gets
  // the error although the new flag is already written and stays so.
  if (!view) return tl::unexpected(view.error());
  return {};
}

Status remove_channel_config(const std::filesystem::path& channels_dir, ImPlatform platform) {
  const auto path = im::shared::channel_config_path(channels_dir, platform);
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (ec) return {};
  // remove() would take an empty folder too: only a file (or a link) goes.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
    return fail(std::make_error_code(std::errc::is_a_directory).message());
  // remove() gives false with no error when the path vanished after the look above, and that
  // counts as success. A link is removed itself, not what it points to.
  if (!std::filesystem::remove(path, ec) && ec) return fail(ec.message());
  return {};
}

im::shared::ChannelStatusView unconfigured_channel_view(ImPlatform platform) {
  im::shared::ChannelStatusView view;
  view.platform = platform;
  return view;
}

}  // namespace tarvo::web_api
