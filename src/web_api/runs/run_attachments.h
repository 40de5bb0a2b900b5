#pragma once
// The local files and folders a run request refers to: their wire form (an object or an array of the eight
// values), the checks every one must pass before a message is queued or started, and what of each the
// queued message keeps. Nothing is opened or copied; the agent's tools read the files where they lie.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/result.h"
#include "runtime/events/pending_item.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct RunAttachmentRef {
  std::string id;
  std::string file_name;
  std::string file_path;
  std::string kind;
  std::uint64_t file_size = 0;
  std::string file_type;
  std::optional<std::string> mime_type;
  std::optional<std::string> compression_state;

  static auto json_record() {
    using tarvo::field;
    using A = RunAttachmentRef;
    return tarvo::record("ChatAttachmentRef", field("id", &A::id), field("fileName", &A::file_name),
                         field("filePath", &A::file_path), field("kind", &A::kind),
                         field("fileSize", &A::file_size), field("fileType", &A::file_type),
                         field("mimeType", &A::mime_type), field("compressionState", &A::compression_state))
        .accept_array();
  }
  bool operator==(const RunAttachmentRef&) const = default;
};

// The value must be an array; each element one attachment, in order. The error carries the reader's text.
Result<std::vector<RunAttachmentRef>> deserialize_ChatAttachmentRef(const nlohmann::json& value);

// The first attachment that fails, as Unprocessable: "附件缺少本机文件路径" (blank id, name or path),
// "附件必须使用本机绝对路径", "附件路径不可用: " + the system's text, "附件路径不是文件或文件夹".
ApiResult<void> validate_run_attachment_path(const std::vector<RunAttachmentRef>& attachments);

// id, the path as sent, mime, size, compression state; same order.
std::vector<runtime::events::PendingAttachment> to_pending_attachments(std::vector<RunAttachmentRef> attachments);

// Whether a trimmed attachment path counts as absolute on this host (POSIX rules here; the Windows forms
// are server::is_windows_absolute_path).
bool is_local_absolute_attachment_path(std::string_view path);

}  // namespace tarvo::web_api
