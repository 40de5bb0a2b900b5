/*
 * Builds JSON entries for files and appends those not yet listed, adding one id for each new
 * entry. Files are compared by canonical path, while the stored path and the id use the path as it
 * was given. Each new entry joins the list that the next path is checked against, so repeats
 * within one call are dropped too.
 */
#include "runtime/chat/turn_produced_files.h"

#include <system_error>

#include "common/markdown_links.h"
#include "common/sha256.h"
#include "common/unicode.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first key present decides: a blank or non-string "storedPath" gives none, even if
// "stored_path" holds a usable path.
std::optional<std::string> listed_path(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  for (const char* key : {"storedPath", "stored_path"}) {
    if (auto it = entry.find(key); it != entry.end()) {
      if (!it->is_string()) return std::nullopt;
      std::string text = it->get<std::string>();
      if (unicode::trim(text).empty()) return std::nullopt;
      return text;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string final_answer_file_id(const std::string& conversation_id, const std::string& stored_path) {
  std::string bytes = conversation_id;
  // The zero byte keeps the two parts apart; without it "ab" + "c" and "a" + "bc" would hash
  // alike.
  bytes.push_back('\0');
  bytes += stored_path;
  return "artifact-" + sha256_hex(bytes);
}

json final_answer_file_entry(const std::string& conversation_id, const fs::path& path) {
  const std::string stored = path.string();
  std::string name = path.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) name = "artifact";
  std::string format = path.extension().string();
  // Drops the leading dot: "Report.PDF" ends up as "pdf", while "README" and "notes." end up as
  // "file".
  if (!format.empty()) format.erase(0, 1);
  format = format.empty() || !unicode::is_valid_utf8(format) ? "file" : unicode::ascii_lower(format);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // On failure file_size returns the largest value of its type, so the size is taken only when
  // `ec` is clear.
  return json{{"actualFormat", format},
              {"category", "artifact"},
              {"fileId", final_answer_file_id(conversation_id, stored)},
              {"fileName", name},
              {"fileSize", ec ? 0 : size},
              {"requestedFormat", format},
              {"storedPath", stored}};
}

void add_final_answer_files(const std::string& conversation_id, const fs::path& workspace_root,
                            const std::vector<fs::path>& paths, std::vector<json>& files,
                            std::vector<std::string>& file_ids) {
  for (const auto& path : paths) {
    const fs::path candidate = canonicalize_or_unchanged(path);
    bool listed = false;
    for (const auto& entry : files) {
      auto existing = listed_path(entry);
      if (!existing) continue;
      fs::path p(*existing);
      if (p.is_relative()) p = workspace_root / p;
      if (canonicalize_or_unchanged(p) == candidate) {
        listed = true;
        break;
      }
    }
    if (listed) continue;
    json entry = final_answer_file_entry(conversation_id, path);
    file_ids.push_back(entry["fileId"].get<std::string>());
    files.push_back(std::move(entry));
  }
}

}  // namespace tarvo::runtime::chat
