#include "connector/im/shared/config_store.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "common/json.h"
#include "common/unicode.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/platform_descriptor.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/shared/stored_record.h"
#include "platform/files.h"
#include "storage/crypto.h"
#include "storage/fs_atomic.h"
#include "storage/private_files.h"

namespace tarvo::connector::im::shared {

namespace fs = std::filesystem;

namespace {

// ".config.json.<pid>.<ns since 1970, 0 when it does not fit>.tmp" beside the file.
fs::path temporary_name(const fs::path& folder) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(since).count();
  const long long stamp = ns < 0 || ns > static_cast<long double>(std::numeric_limits<long long>::max())
                              ? 0
                              : static_cast<long long>(ns);
  return folder / (".config.json." + std::to_string(::getpid()) + "." + std::to_string(stamp) + ".tmp");
}

}  // namespace

Status first_blank(runtime::events::ImPlatform platform, std::initializer_list<RequiredText> texts) {
  for (const auto& t : texts)
    if (unicode::trim(*t.value).empty())
      return fail(std::string("Invalid ") + channel_platform_name(platform) + " config: " + t.name +
                  " is required");
  return {};
}

Status common_rules(runtime::events::ImPlatform own, std::uint32_t schema, runtime::events::ImPlatform stored, bool configured) {
  const std::string name = channel_platform_name(own);
  if (schema != 1)
    return fail("Invalid " + name + " config schema_version: expected 1, got " + std::to_string(schema));
  if (stored != own)
    return fail("Invalid " + name + " config platform: expected " + std::string(enum_name(own)) + ", got " +
                std::string(enum_name(stored)));
  if (!configured) return fail("Invalid " + name + " config: configured must be true");
  return {};
}

Result<std::optional<std::string>> read_config_text_if_present(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec) || ec) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::os(std::error_code(errno, std::generic_category()).message(), errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(Error::os(std::error_code(errno, std::generic_category()).message(), errno));
  return std::optional<std::string>(buffer.str());
}

Status replace_config_file(const fs::path& path, const std::string& bytes) {
  if (Status made = storage::make_private_folder(path.parent_path()); !made) return made;
  // The sweep at the next start knows this name; the folder is noted for it first.
  storage::note_temporary_folder(path.parent_path());
  const fs::path tmp = temporary_name(path.parent_path());
  auto file = platform::File::create_truncate(tmp);
  if (!file) return tl::unexpected(file.error());
  if (Status st = storage::make_private_file(file->native_handle()); !st) return st;
  if (Status st = file->write_all(bytes); !st) return st;
  if (Status st = file->sync(); !st) return st;
  file->close();
  return platform::replace_file(tmp, path);
}

std::string_view credential_storage_mode_text(CredentialStorageMode mode) { return enum_name(mode); }

std::string_view robot_code_source_text(RobotCodeSource source) { return enum_name(source); }

Result<std::pair<std::string, CredentialStorageMode>> protect_channel_secret(
    const storage::SecureStorage* master_key, std::string_view secret) {
  if (!master_key) return fail("master key unavailable: channel secret cannot be stored securely");
  auto sealed = storage::encrypt_string(*master_key, secret);
  if (!sealed) return fail(sealed.error());
  return std::pair<std::string, CredentialStorageMode>{std::move(*sealed),
                                                       CredentialStorageMode::SecureStorage};
}

Result<std::string> resolve_stored_secret(std::string_view stored, CredentialStorageMode mode,
                                          const storage::SecureStorage* master_key, runtime::events::ImPlatform platform) {
  if (mode == CredentialStorageMode::PlaintextFallback) return std::string(stored);
  if (master_key) return storage::decrypt_string(*master_key, stored);
  return fail(im_platform_descriptor(platform).secret_unavailable_text);
}

const char* channel_platform_name(runtime::events::ImPlatform platform) {
  return im_platform_descriptor(platform).store_name;
}

std::string channel_not_configured_text(runtime::events::ImPlatform platform) {
  return std::string(channel_platform_name(platform)) + " channel is not configured";
}

fs::path channel_config_path(const fs::path& channels_dir, runtime::events::ImPlatform platform) {
  return im_platform_dir(channels_dir, platform) / "config.json";
}

}  // namespace tarvo::connector::im::shared
