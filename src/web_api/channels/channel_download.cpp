/*
 * Runs the disk steps of an attachment download on the blocking pool: making the folder, writing
 * the body and describing the stored file. Each function takes its arguments by value and moves
 * them into the closure, so the work owns what it reads while the caller is suspended. A message's
 * results are then sorted into saved records and failed names.
 */
#include "web_api/channels/channel_download.h"

#include <system_error>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "connector/im/shared/im_attachments.h"
#include "web_api/channels/inbound_helpers.h"

namespace tarvo::web_api {

// The error is dropped here, so a caller that wants the reason logged must do it before handing
// the record over.
void ChannelDownloadOutcome::add(std::string file_name, Result<runtime::chat::ChatAttachmentRef> record) {
  if (record)
    saved.push_back(std::move(*record));
  else
    failed.push_back(std::move(file_name));
}

async::Task<Status> make_download_dir_off_io(std::filesystem::path dir) {
  // A named closure for the same reason as in store_download_off_io.
  auto make_dir = [dir = std::move(dir)] { return make_download_dir(dir); };
  co_return co_await async::run_blocking(std::move(make_dir));
}

async::Task<Result<std::filesystem::path>> store_download_off_io(std::filesystem::path dir, std::string body,
                                                                 std::string extension) {
  // Named before the await: g++ 12 destroys a lambda temporary inside co_await twice.
  auto store = [dir = std::move(dir), body = std::move(body), extension = std::move(extension)] {
    return store_download_once(dir, body, extension);
  };
  co_return co_await async::run_blocking(std::move(store));
}

async::Task<Result<runtime::chat::ChatAttachmentRef>> stored_download_record(
    std::string file_name, std::filesystem::path path, std::optional<std::uint64_t> size, bool is_file,
    std::string extension, std::optional<std::string> content_type) {
  auto describe = [file_name = std::move(file_name), path = std::move(path), size, is_file,
                   extension = std::move(extension), content_type = std::move(content_type)] {
    std::uint64_t bytes = 0;
    if (size) {
      // A given size is used as it stands, even 0; the disk is asked only when there is none.
      bytes = *size;
    } else {
      std::error_code ec;
      const auto stored = std::filesystem::file_size(path, ec);
      // On failure file_size returns the largest value, which must not end up in the record.
      bytes = ec ? 0 : stored;
    }
    return connector::im::shared::build_im_attachment(new_uuid_v4_text(), file_name, path.string(), bytes, is_file,
                                              extension, content_type);
  };
  co_return co_await async::run_blocking(std::move(describe));
}

}  // namespace tarvo::web_api
