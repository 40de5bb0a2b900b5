/*
 * Reads and replaces one JSON configuration file for the channel. Loading keeps apart a file that
 * holds no configuration, which is a normal empty result, and one that cannot be read or parsed,
 * which is an error.
 */
#include "connector/im/whatsapp/stored_config.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/json_record.h"
#include "connector/im/shared/stored_record.h"

namespace tarvo::connector::im::whatsapp {

namespace fs = std::filesystem;

Result<std::optional<WhatsAppChannelConfig>> load_whatsapp_channel_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // exists() is false both for a missing file and for a failed lookup; only the second sets
    // `ec`.
    if (ec) return fail(Error::os(ec.message(), ec.value()));
    return std::optional<WhatsAppChannelConfig>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::os(std::error_code(errno, std::generic_category()).message(), errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  if (bytes.empty()) return std::optional<WhatsAppChannelConfig>{};
  auto record = from_json_text<WhatsAppChannelConfig>(bytes);
  // Malformed JSON is reported as EINVAL, so load failures share the OS error form.
  if (!record) return fail(Error::os(record.error().full_text(), EINVAL));
  return std::optional<WhatsAppChannelConfig>(std::move(*record));
}

Status save_whatsapp_channel_config(const fs::path& path, const WhatsAppChannelConfig& config) {
  return shared::replace_config_file(path, tarvo::to_json_pretty(config));
}

}  // namespace tarvo::connector::im::whatsapp
