/*
 * Brings up logging in the .vostrand folder of a profile, then applies the level saved in its
 * config.json. If logging cannot be installed, that error is returned and the saved level is not
 * read. A config that is missing or unusable leads to the info level instead of an error.
 */
#include "host_start.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "logging.h"
#include "platform/known_folders.h"

namespace tarvo {

std::optional<log::Level> parse_log_level(std::string_view name) {
  return log::level_from_name(unicode::to_lower(name));
}

log::Level saved_log_level(const std::filesystem::path& global_dir) {
  std::ifstream in(global_dir / "config.json", std::ios::binary);
  if (!in) return log::Level::info;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Without exceptions a syntax error gives a discarded value, which is not an object and so falls
  // into the next check.
  auto config = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!config.is_object()) return log::Level::info;
  // One non-string member voids the whole file: {"log_level":"debug","x":1} gives info. Past this
  // loop get<std::string>() cannot meet another type.
  for (const auto& [key, value] : config.items()) {
    if (!value.is_string()) return log::Level::info;  // not an object of strings: treated as empty
  }
  auto found = config.find("log_level");
  if (found == config.end()) return log::Level::info;
  return parse_log_level(found->get<std::string>()).value_or(log::Level::info);
}

Status start_host_logging(const std::filesystem::path& profile_dir) {
  auto vostrand = profile_dir / ".vostrand";
  std::error_code ignored;
  std::filesystem::create_directories(vostrand / "logs", ignored);
  if (auto installed = log::init_logging(vostrand / "logs"); !installed) return installed;
  log::set_global_log_level(saved_log_level(vostrand / "global"));
  return {};
}

Status start_host_logging() { return start_host_logging(platform::user_profile_dir()); }

}  // namespace tarvo
