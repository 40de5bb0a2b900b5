#include "web_api/skills/skill_share_history.h"

#include <fstream>
#include <system_error>

#include "common/json.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "plugin/skill/frontmatter.h"
#include "storage/crypto.h"

namespace tarvo::web_api {
namespace fs = std::filesystem;

namespace {
fs::path with_appended_extension(const fs::path& path, std::string_view ext) {
  return fs::path(path.string() + "." + std::string(ext));
}
}  // namespace

ApiResult<std::vector<SkillShareHistoryItem>> load_skill_share_history(const fs::path& path,
                                                                       const storage::SecureStorage* key) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::vector<SkillShareHistoryItem>{};
  auto text = plugin::skill::read_utf8_file(path);
  if (!text) return tl::unexpected(api_error_from_io(text.error()));
  if (unicode::trim(*text).empty()) return std::vector<SkillShareHistoryItem>{};
  auto items = from_json_text<std::vector<SkillShareHistoryItem>>(*text);
  if (!items) return tl::unexpected(api_error_from_json(items.error()));
  if (key)
    for (auto& item : *items)
      if (auto plain = storage::decrypt_string(*key, item.delete_token))
        item.delete_token = std::move(*plain);
  return std::move(*items);
}

ApiResult<void> save_skill_share_history(const fs::path& path,
                                         const std::vector<SkillShareHistoryItem>& items,
                                         const storage::SecureStorage* key) {
  if (!key) return tl::unexpected(unprocessable_error("主密钥不可用，无法保存分享记录"));
  std::vector<SkillShareHistoryItem> stored = items;
  for (auto& item : stored) {
    auto sealed = storage::encrypt_string(*key, item.delete_token);
    if (!sealed) return tl::unexpected(api_error_from_general_error(sealed.error()));
    item.delete_token = std::move(*sealed);
  }
  const std::string text = to_json_pretty(stored);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return tl::unexpected(unprocessable_error(ec.message()));
  if (fs::exists(path, ec)) {
    // The backup is a convenience; failing to refresh it must not stop the save.
    fs::copy_file(path, with_appended_extension(path, "bak"), fs::copy_options::overwrite_existing, ec);
  }
  const fs::path tmp = with_appended_extension(path, "tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return tl::unexpected(unprocessable_error("write " + tmp.string() + " failed"));
  }
  if (auto moved = platform::replace_file(tmp, path); !moved)
    return tl::unexpected(api_error_from_io(moved.error()));
  return {};
}

const SkillShareHistoryItem* find_share_by_storage_id(const std::vector<SkillShareHistoryItem>& items,
                                                      std::string_view storage_id) {
  for (const auto& item : items)
    if (item.storage_id == storage_id) return &item;
  return nullptr;
}

void remove_shares_by_storage_id(std::vector<SkillShareHistoryItem>& items, std::string_view storage_id) {
  std::erase_if(items, [&](const SkillShareHistoryItem& item) { return item.storage_id == storage_id; });
}

nlohmann::ordered_json share_history_view(const std::vector<SkillShareHistoryItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto item : items) {
    item.delete_token.clear();
    out.push_back(encode(item));
  }
  return out;
}

}  // namespace tarvo::web_api
