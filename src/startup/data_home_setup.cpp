/*
 * Creates the folders of the data home and moves the content of a legacy config.json to its newer
 * places. The move works on flat maps of text: the login goes to its own file, and the other keys
 * are sorted into a per-user and a global file. Whether a target already exists decides if a step
 * still has work, so no separate marker is kept. Both migration steps handle "cloud_auth", so the
 * split also finds a home for a login that is still in the legacy file.
 */
#include "startup/data_home_setup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "storage/data_version.h"
#include "storage/tarvo_home.h"
#include "storage/text_io.h"

namespace tarvo::startup {

namespace fs = std::filesystem;

namespace {

// A key that is neither listed here nor prefixed with "apiKey:" goes to the global file in the
// split; "fontScale" is one such key.
constexpr std::array<std::string_view, 18> kPerUserKeys = {
    "workspacePath",        "primaryModel",     "primaryApiKey",         "autoModelRouting",
    "cloudModel",           "cloudModelType",   "autoCleanupEnabled",    "tempFileRetentionDays",
    "keepOldVersions",      "tavilyApiKey",     "bochaApiKey",           "customModelEndpoint",
    "customModelName",      "useCloud",         "personaOnboardingDone", "thinkingType",
    "thinkingBudgetTokens", "analysisThreshold"};

using TextMap = std::map<std::string, std::string>;

// "apiKey:deepseek-v3" matches by its prefix, while "primaryApiKey" matches through the list.
bool is_per_user_key(std::string_view key) {
  return key.starts_with("apiKey:") ||
         std::find(kPerUserKeys.begin(), kPerUserKeys.end(), key) != kPerUserKeys.end();
}

// A folder counts as well as a file. A failed status query counts as absent, so callers treat a
// path they cannot query like a missing one.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec.value()).context("failed to create " + dir.string()));
  // Catches a path that exists but is not a folder, whatever create_directories reported about it.
  if (!fs::is_directory(dir, ec))
    return fail(platform::os_error(ENOTDIR).context("failed to create " + dir.string()));
  return {};
}

// Empties or creates the file and writes in place. A caller that needs the target to appear whole
// writes to another name first and renames it.
Status write_file(const fs::path& file, std::string_view bytes) {
  auto out = platform::File::create_truncate(file);
  if (!out) return fail(out.error().context("failed to write " + file.string()));
  if (auto st = out->write_all(bytes); !st)
    return fail(st.error().context("failed to write " + file.string()));
  return {};
}

// A JSON object whose values are all strings; anything else gives nothing.
std::optional<TextMap> parse_text_map(const std::string& text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  TextMap map;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // One value of another type rejects the whole map: {"a":"1","b":2} gives nothing, not a map
    // with only "a".
    if (!it.value().is_string()) return std::nullopt;
    map[it.key()] = it.value().get<std::string>();
  }
  return map;
}

// dump throws on text that is not valid UTF-8; the exception becomes an EINVAL error here, so
// callers only have to handle a Result.
Result<std::string> pretty(const TextMap& map) {
  try {
    return nlohmann::json(map).dump(2);
  } catch (const std::exception& e) {
    return fail(Error::os(std::string("invalid data: ") + e.what(), EINVAL));
  }
}

}  // namespace

Status ensure_user_data_dirs(const fs::path& data_home) {
  if (auto st = create_dirs(data_home); !st) return st;
  const fs::path folders[] = {
      data_home / "skills",
      data_home / "subagent_transcripts",
      data_home / "api-data",
      data_home / "screenshots",
      data_home / "crypto",
      data_home / "site-profiles",
      storage::managed_runtimes_cache_dir(data_home),
      data_home / "defaultFolder",
      data_home / "chat_attachments",
  };
  // Stops at the first failure; folders made before it stay.
  for (const auto& folder : folders)
    if (auto st = create_dirs(folder); !st) return st;
  return {};
}

Status prepare_global_auth_store(const fs::path& data_home, const fs::path& global_dir) {
  const fs::path login = global_dir / "auth" / "cloud_auth";
  if (metadata_readable(login)) return {};
  const fs::path legacy = data_home / "config.json";
  if (!metadata_readable(legacy)) return {};
  auto text = storage::read_text_file(legacy);
  if (!text) return fail(text.error().context("failed to read " + legacy.string()));
  auto map = parse_text_map(*text);
  // A legacy file that is not a map of texts counts as having no login and is no error, unlike a
  // file that cannot be read.
  if (!map) return {};
  auto it = map->find("cloud_auth");
  if (it == map->end()) return {};
  if (auto st = create_dirs(login.parent_path()); !st) return st;
  fs::path tmp = login;
  // The name has no extension, so this gives "cloud_auth.tmp" in the same folder, and the rename
  // stays within one directory.
  tmp.replace_extension("tmp");
  if (auto st = write_file(tmp, it->second); !st) return st;
  std::error_code ec;
  // The key is purged from the legacy file only after this rename, so a failure up to here leaves
  // the login in the legacy file for the next start.
  fs::rename(tmp, login, ec);
  if (ec) return fail(platform::os_error(ec.value()).context("failed to move " + tmp.string()));
  (void)storage::purge_auth_state(data_home);
  return {};
}

Status split_legacy_global_config(const fs::path& data_home, const fs::path& user_root,
                                  const fs::path& global_dir) {
  const fs::path per_user = user_root / "config.json";
  if (metadata_readable(per_user)) return {};
  const fs::path legacy = data_home / "config.json";
  const fs::path global = global_dir / "config.json";
  // With no legacy file, or with a global file already in place, there is nothing to split, and
  // this user starts with an empty configuration.
  if (!metadata_readable(legacy) || metadata_readable(global)) {
    if (auto st = create_dirs(user_root); !st) return st;
    return write_file(per_user, "{}\n");
  }
  auto text = storage::read_text_file(legacy);
  if (!text) return fail(text.error().context("failed to read " + legacy.string()));
  // Text that is not a map of texts is split as an empty map, which yields a global file holding
  // "{}".
  TextMap all = parse_text_map(*text).value_or(TextMap{});

  TextMap user_map, global_map;
  for (const auto& [key, value] : all) {
    // The login enters neither map; an existing login file wins over the legacy value.
    if (key == "cloud_auth") {
      const fs::path login = global_dir / "auth" / "cloud_auth";
      if (auto st = create_dirs(login.parent_path()); !st) return st;
      if (!metadata_readable(login))
        if (auto st = write_file(login, value); !st) return st;
    } else if (is_per_user_key(key)) {
      user_map.emplace(key, value);
    } else {
      global_map.emplace(key, value);
    }
  }
  // Without per-user keys only the global file is written here. The next run then finds that
  // global file and writes "{}" as the per-user file.
  if (!user_map.empty()) {
    auto bytes = pretty(user_map);
    if (!bytes) return fail(bytes.error());
    if (auto st = create_dirs(user_root); !st) return st;
    if (auto st = write_file(per_user, *bytes); !st) return st;
  }
  auto bytes = pretty(global_map);
  if (!bytes) return fail(bytes.error());
  if (auto st = create_dirs(global_dir); !st) return st;
  return write_file(global, *bytes);
}

}  // namespace tarvo::startup
