#include "runtime/pending/pending_file.h"

#include <cerrno>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/json_record.h"
#include "common/path_text.h"
#include "platform/files.h"
#include "storage/file_store/paths.h"

namespace tarvo::runtime::pending {

namespace fs = std::filesystem;

std::string pending_file_text(const std::vector<events::PendingItem>& items,
                              const std::vector<SettledClientMessage>& settled) {
  PendingFileFormat file{kPendingSchemaVersion, items};
  std::string text = tarvo::to_json_pretty(file);
  if (settled.empty()) return text;
  auto document = nlohmann::ordered_json::parse(text);
  auto& list = document["settledClientMessages"] = nlohmann::ordered_json::array();
  for (const auto& s : settled) list.push_back(nlohmann::ordered_json::parse(tarvo::to_json_text(s)));
  return document.dump(2);
}

std::vector<SettledClientMessage> settled_clients_of(std::string_view text) {
  std::vector<SettledClientMessage> out;
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return out;
  auto it = document.find("settledClientMessages");
  if (it == document.end() || !it->is_array()) return out;
  for (const auto& entry : *it)
    if (auto one = tarvo::from_json_text<SettledClientMessage>(entry.dump())) out.push_back(std::move(*one));
  return out;
}

Result<PendingFileFormat> parse_pending_file(std::string_view text) {
  return tarvo::from_json_text<PendingFileFormat>(text);
}

std::vector<events::PendingItem> restorable_items(PendingFileFormat file) {
  if (file.schema_version != kPendingSchemaVersion) return {};
  return std::move(file.items);
}

Result<std::optional<std::string>> read_pending_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return fail(platform::os_error(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(platform::os_error(errno));
  return std::optional<std::string>(std::move(text).str());
}

Status write_pending(const fs::path& path, const std::vector<events::PendingItem>& items,
                     const std::vector<SettledClientMessage>& settled) {
  std::string text;
  try {
    text = pending_file_text(items, settled);
  } catch (const std::exception& e) {
    return fail(std::string("invalid data: ") + e.what());
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(platform::os_error("create " + quoted_path(path.parent_path()), ec.value()));
  }
  {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      // The backup is a convenience for people; the write goes on without it.
      fs::copy_file(path, storage::file_store::with_appended_extension(path, "bak"),
                    fs::copy_options::overwrite_existing, ec);
    }
  }
  const fs::path temp = storage::file_store::with_appended_extension(path, "tmp");
  {
    auto file = platform::File::create_truncate(temp);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(text); !written) return fail(written.error());
    file->close();
  }
  return platform::replace_file(temp, path);
}

}  // namespace tarvo::runtime::pending
