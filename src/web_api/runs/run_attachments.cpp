#include "web_api/runs/run_attachments.h"

#include <filesystem>
#include <system_error>

#include "common/unicode.h"
#include "server/skills/shell_open.h"
#include "storage/file_store/upload_paths.h"
#include "storage/tarvo_home.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

Result<std::vector<RunAttachmentRef>> deserialize_ChatAttachmentRef(const nlohmann::json& value) {
  return decode<std::vector<RunAttachmentRef>>(value);
}

bool is_local_absolute_attachment_path(std::string_view path) { return fs::path(path).is_absolute(); }

namespace {

// A path in the data home's uploads folder: the composer's copies, which the start removes when no message
// names them.
bool is_removed_upload(const fs::path& path) {
  const auto home = storage::registered_data_home_dir_if_any();
  return home && storage::path_starts_with(path.lexically_normal(),
                                           (*home / storage::file_store::kUploadsFolder).lexically_normal());
}

}  // namespace

ApiResult<void> validate_run_attachment_path(const std::vector<RunAttachmentRef>& attachments) {
  for (const auto& a : attachments) {
    const std::string_view path = unicode::trim(a.file_path);
    if (unicode::trim(a.id).empty() || unicode::trim(a.file_name).empty() || path.empty())
      return tl::unexpected(unprocessable_error("附件缺少本机文件路径"));
    if (!is_local_absolute_attachment_path(path))
      return tl::unexpected(unprocessable_error("附件必须使用本机绝对路径"));
    // The system would read the path only up to a NUL: another file than the one named.
    if (path.find('\0') != std::string_view::npos)
      return tl::unexpected(unprocessable_error(std::string(server::skills::kNulPathText)));
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);  // follows links
    if (ec || status.type() == fs::file_type::not_found) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      // An upload the start's clean-up removed (the page kept its chip over a restart) is told as such.
      if (ec == std::errc::no_such_file_or_directory && is_removed_upload(fs::path(path)))
        return tl::unexpected(unprocessable_error("附件「" + std::string(unicode::trim(a.file_name)) +
                                                  "」已不存在：上传的文件已被清理，请重新添加"));
      return tl::unexpected(unprocessable_error("附件路径不可用: " + ec.message() + " (os error " +
                                                std::to_string(ec.value()) + ")"));
    }
    if (!fs::is_regular_file(status) && !fs::is_directory(status))
      return tl::unexpected(unprocessable_error("附件路径不是文件或文件夹"));
  }
  return {};
}

std::vector<runtime::events::PendingAttachment> to_pending_attachments(std::vector<RunAttachmentRef> attachments) {
  std::vector<runtime::events::PendingAttachment> out;
  out.reserve(attachments.size());
  for (auto& a : attachments) {
    runtime::events::PendingAttachment kept;
    kept.id = std::move(a.id);
    kept.file_path = std::move(a.file_path);
    kept.mime = std::move(a.mime_type);
    kept.size_bytes = a.file_size;
    kept.compression_state = std::move(a.compression_state);
    if (!a.kind.empty() && a.kind != "file") kept.kind = std::move(a.kind);
    // The stored message shows the name the composer showed, in every browser.
    if (const auto name = unicode::trim(a.file_name); !name.empty()) kept.file_name = std::string(name);
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace tarvo::web_api
