/*
 * Records a run's attached files in the conversation's file index and can take those entries back.
 * record_run_attachments answers the ids it added, and forget_run_attachments expects those same
 * ids with the same conversation. Both do their file and store work on the calling thread.
 */
#include "web_api/runs/run_attachment_records.h"

#include <mutex>
#include <system_error>

#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/upload_paths.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
namespace fss = storage::file_store;

namespace {

constexpr const char* kTarget = "app_lib::web_api::runs";
constexpr const char* kCannotRecordText = "附件无法记录到对话：";

}  // namespace

ApiResult<std::vector<std::string>> record_run_attachments(fss::FileStore& store, const fs::path& data_home,
                                                           std::string_view conversation_id,
                                                           const std::vector<RunAttachmentRef>& attachments) {
  if (attachments.empty()) return std::vector<std::string>{};
  // Held until the return, so the check, the size reading and the store's insert form one step
  // against other holders of this mutex.
  std::lock_guard hold(fss::upload_records_mutex());
  // The clean-up of a start may have taken an upload since the request's own check.
  if (auto checked = validate_run_attachment_path(attachments); !checked)
    return tl::unexpected(checked.error());
  std::vector<fss::NewUploadedFile> files;
  for (const auto& a : attachments) {
    const fs::path path{std::string(unicode::trim(a.file_path))};
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;  // a folder
    const auto size = fs::file_size(path, ec);
    fss::NewUploadedFile file;
    file.file_id = std::string(unicode::trim(a.id));
    file.file_name = std::string(unicode::trim(a.file_name));
    file.stored_path = fss::attachment_stored_path(data_home, path.string());
    file.file_type = a.file_type;
    // If the size cannot be read, the size sent with the request is stored instead.
    file.file_size = ec ? a.file_size : size;
    files.push_back(std::move(file));
  }
  // Only newly added entries are answered, so a later take-back leaves alone an entry that an
  // earlier message made.
  auto added = fss::add_uploaded_files_once(store, conversation_id, std::move(files), new_uuid_v4_text);
  if (!added) return tl::unexpected(unprocessable_error(kCannotRecordText + added.error().message()));
  return std::move(*added);
}

void forget_run_attachments(fss::FileStore& store, std::string_view conversation_id,
                            const std::vector<std::string>& ids) {
  // A failed removal does not stop the loop; the remaining ids are still tried.
  for (const auto& id : ids)
    if (auto removed = fss::remove_uploaded_file(store, id, conversation_id); !removed)
      TLOG_WARN(kTarget, "[web-api] cannot take back the attachment record {} of conversation {}: {}", id,
                conversation_id, removed.error().full_text());
}

}  // namespace tarvo::web_api
