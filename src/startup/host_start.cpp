#include "startup/host_start.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/known_folders.h"
#include "storage/global_config_store.h"
#include "storage/tarvo_home.h"

namespace tarvo::startup {

std::optional<logging::Level> parse_log_level(std::string_view name) {
  return logging::level_from_name(unicode::to_lower(name));
}

std::optional<std::string> parse_log_level_text(std::string_view name) {
  auto level = parse_log_level(name);
  if (!level) return std::nullopt;
  return std::string(logging::level_name(*level));
}

logging::Level saved_log_level(const std::filesystem::path& global_dir) {
  // A missing key, an unreadable file and an unknown name all mean the default.
  auto saved = storage::GlobalConfigStore::open(global_dir).get("log_level");
  if (!saved || !*saved) return logging::Level::info;
  return parse_log_level(**saved).value_or(logging::Level::info);
}

Status start_host_logging(const std::filesystem::path& profile_dir) {
  auto vostrand = profile_dir / ".vostrand";
  // The program's logs are the user's alone: the profile's folder and its logs folder are private. A folder
  // that cannot be made is reported by the logger's own step, which names what failed.
  for (const auto& dir : {vostrand, vostrand / "logs"}) (void)storage::make_private_dir(dir);
  if (auto installed = logging::init_logging(vostrand / "logs"); !installed) return installed;
  logging::set_global_log_level(saved_log_level(vostrand / "global"));
  return {};
}

Status start_host_logging() { return start_host_logging(platform::user_profile_dir()); }

bool start_host_logging_or_report(std::string_view tag) {
  auto started = start_host_logging();
  if (!started) fmt::print(stderr, "[{}] failed to start: {}\n", tag, started.error().full_text());
  return started.has_value();
}

}  // namespace tarvo::startup
