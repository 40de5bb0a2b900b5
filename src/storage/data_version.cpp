/*
 * Decides from a small marker file whether the stored login still has to be checked against the
 * master key. ensure_data_version reads the marker, tries to decrypt the login blob, removes the
 * login files and the old key in config.json when that fails, and writes the marker last. A run
 * that stops before the marker is written therefore repeats the check at the next call. Failures
 * along the way are logged and do not stop the remaining steps.
 */
#include "storage/data_version.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/digits.h"
#include "common/path_text.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/crypto.h"
#include "storage/text_io.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& p) {
  // Links are followed, so a link whose target is gone counts as absent.
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::optional<std::uint32_t> parse_version(std::string_view text) {
  return parse_unsigned<std::uint32_t>(unicode::trim(text));
}

std::uint32_t on_disk_version(const fs::path& marker) {
  auto text = read_text_file(marker);
  if (!text) return 0;
  // A missing, unreadable or non-numeric marker, or a number too large for 32 bits, all come out
  // as 0, which the caller takes as "not checked yet".
  return parse_version(*text).value_or(0);
}

bool stored_login_readable(const fs::path& blob_path, const SecureStorage* key) {
  auto blob = read_text_file(blob_path);
  // True here means "no reason to purge": a missing or blank blob, or having no key to test with,
  // leaves the login files alone. Only a decryption that was tried and failed gives false.
  if (!blob) return true;
  if (unicode::trim(*blob).empty() || key == nullptr) return true;
  return decrypt_string(*key, *blob).has_value();
}

Status write_plain(const fs::path& file, std::string_view bytes) {
  auto out = platform::File::create_truncate(file);
  if (!out) return fail(out.error());
  return out->write_all(bytes);
}

Status write_marker(const fs::path& marker) {
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return write_plain(marker, "1");
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

fs::path global_cloud_auth_path(const fs::path& data_home) {
  return data_home / "global" / "auth" / "cloud_auth";
}

fs::path active_account_path(const fs::path& data_home) {
  return data_home / "global" / "auth" / "active_account.json";
}

Result<bool> purge_auth_state(const fs::path& folder) {
  const fs::path path = folder / "config.json";
  if (!metadata_readable(path)) return false;
  auto text = read_text_file(path);
  if (!text) return false;
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return false;
  // erase returns how many keys it removed, so a config without the key is left unwritten.
  if (value.erase("cloud_auth") == 0) return false;
  std::string bytes;
  try {
    // dump throws when a string holds invalid UTF-8; the file on disk is still untouched at that
    // point.
    bytes = value.dump(2);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  fs::path tmp = path;
  // Gives config.json.tmp in the same folder, so the rename stays on one file system and
  // config.json is replaced whole instead of being rewritten in place.
  tmp.replace_extension("json.tmp");
  if (auto st = write_plain(tmp, bytes); !st) return fail(st.error());
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return true;
}

void ensure_data_version(const fs::path& data_home, const SecureStorage* master_key) {
  const fs::path marker = data_home / "data_version";
  const std::uint32_t on_disk = on_disk_version(marker);
  // Any nonzero number ends the work here; 7 counts as done just as 1 does.
  if (on_disk != 0) return;

  const fs::path blob = global_cloud_auth_path(data_home);
  if (stored_login_readable(blob, master_key)) {
    TLOG_INFO(kDataVersionLogTarget, "[data_version] on-disk v{} \xE2\x86\x92 v{} (no purge needed)", on_disk,
              kCurrentDataVersion);
  } else {
    TLOG_WARN(kDataVersionLogTarget,
              "[data_version] on-disk v{} < required v{} AND cloud_auth blob unreadable \xE2\x80\x94 "
              "purging auth state to force clean re-login",
              on_disk, kCurrentDataVersion);
    std::vector<std::string> purged;
    for (const fs::path& file : {blob, active_account_path(data_home)}) {
      if (!metadata_readable(file)) continue;
      std::error_code ec;
      fs::remove(file, ec);
      purged.push_back(file.string());
    }
    auto legacy = purge_auth_state(data_home);
    if (!legacy)
      TLOG_WARN(kDataVersionLogTarget, "[data_version] purge_auth_state error (continuing): {}",
                legacy.error().full_text());
    else if (*legacy)
      purged.push_back((data_home / "config.json").string() + "::cloud_auth");
    if (!purged.empty()) TLOG_WARN(kDataVersionLogTarget, "[data_version] purged: {}", debug_list(purged));
  }

  if (auto st = write_marker(marker); !st)
    TLOG_ERROR(kDataVersionLogTarget, "[data_version] failed to write version marker: {}",
               st.error().full_text());
}

}  // namespace tarvo::storage
