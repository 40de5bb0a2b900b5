#pragma once
// What the DingTalk and Feishu attachment downloads share: the outcome of one message's attachments and
// the steps that touch the disk, each on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/pending/chat_attachment_ref.h"

namespace tarvo::web_api {

struct ChannelDownloadOutcome {
  std::vector<runtime::chat::ChatAttachmentRef> saved;
  std::vector<std::string> failed;  // the attachments' file names

  // The record goes to `saved`; without one the file name goes to `failed`.
  void add(std::string file_name, Result<runtime::chat::ChatAttachmentRef> record);
};

// make_download_dir and store_download_once (inbound_helpers.h) off the I/O threads.
async::Task<Status> make_download_dir_off_io(std::filesystem::path dir);
async::Task<Result<std::filesystem::path>> store_download_off_io(std::filesystem::path dir, std::string body,
                                                                 std::string extension);

// The attachment record of a stored download under a new id; building it reads the file's first bytes.
// Without `size` the stored file's size is taken (0 when it cannot be read). Fails only when the blocking
// pool refuses the work (shutting down).
async::Task<Result<runtime::chat::ChatAttachmentRef>> stored_download_record(
    std::string file_name, std::filesystem::path path, std::optional<std::uint64_t> size, bool is_file,
    std::string extension, std::optional<std::string> content_type);

}  // namespace tarvo::web_api
