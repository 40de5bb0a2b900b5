#pragma once
// What the channel routes do to a platform's stored config.json whatever the platform: read whether it is
// enabled, switch the flag, remove the file. All blocking; the callers hold the platform's config lock.
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "connector/im/shared/channel_status.h"
#include "runtime/events/pending_item.h"

namespace tarvo::web_api {

// None when nothing is stored; the loader's error for an unreadable or invalid file.
Result<std::optional<bool>> stored_channel_enabled(const std::filesystem::path& channels_dir,
                                                   runtime::events::ImPlatform platform);

// Sets `enabled` (and, but for WhatsApp, `updatedAt` to now) and writes the record back; then checks that
// its view builds. "<Name> channel is not configured" when nothing is stored, nothing written; WhatsApp's
// read and write failures are "read whatsapp config.json failed: ..." and "write whatsapp config.json
// failed: ...".
Status set_channel_enabled(const connector::im::shared::ChannelsRoot& root, runtime::events::ImPlatform platform,
                           bool enabled);

// Removes the platform's config.json as a file: success when it cannot be looked at (missing); the file
// system's text when it cannot be removed (a folder, say). Nothing else of the folder is touched.
Status remove_channel_config(const std::filesystem::path& channels_dir, runtime::events::ImPlatform platform);

// The view of a platform with nothing stored.
connector::im::shared::ChannelStatusView unconfigured_channel_view(runtime::events::ImPlatform platform);

}  // namespace tarvo::web_api
