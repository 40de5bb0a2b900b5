#pragma once
// WhatsApp's stored configuration: its "config.json" in the signed-in user's channels folder, with its own
// lax reader and no secret.
//
// Blocking: callers on the asynchronous runtime go through run_blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::connector::im::whatsapp {

struct WhatsAppChannelConfig {
  std::uint32_t schema_version = 1;
  std::string jid;
  std::string push_name;
  std::string paired_at;
  std::optional<std::vector<std::string>> allow_from;
  bool enabled = true;
  static auto json_record() {
    using tarvo::field;
    using W = WhatsAppChannelConfig;
    return tarvo::record("WhatsAppChannelConfig", field("schemaVersion", &W::schema_version),
                         field("jid", &W::jid), field("pushName", &W::push_name),
                         field("pairedAt", &W::paired_at), field("allowFrom", &W::allow_from).skip_if_none(),
                         field("enabled", &W::enabled).or_default());
  }
  bool operator==(const WhatsAppChannelConfig&) const = default;
};

// None for a missing or empty file; nothing validated.
Result<std::optional<WhatsAppChannelConfig>> load_whatsapp_channel_config(const std::filesystem::path& path);
// The same bytes as the in-place writer gave, through a flushed temporary file and a rename.
Status save_whatsapp_channel_config(const std::filesystem::path& path, const WhatsAppChannelConfig& config);

}  // namespace tarvo::connector::im::whatsapp
