#pragma once
// An attachment of a chat request as the turn reads it: a file the user sent, with its display name and
// type. Queued messages carry the shorter PendingAttachment; chat_attachment_from_pending widens it.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_record.h"
#include "runtime/pending/pending_item.h"

namespace tarvo::runtime {

struct ChatAttachmentRef {
  std::string id;
  std::string kind;
  std::string file_name;
  std::string file_path;
  std::string file_type;
  std::uint64_t file_size = 0;
  std::optional<std::string> mime_type;
  std::optional<std::string> compression_state;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ChatAttachmentRef", field("id", &ChatAttachmentRef::id),
                         field("kind", &ChatAttachmentRef::kind), field("fileName", &ChatAttachmentRef::file_name),
                         field("filePath", &ChatAttachmentRef::file_path),
                         field("fileType", &ChatAttachmentRef::file_type),
                         field("fileSize", &ChatAttachmentRef::file_size),
                         field("mimeType", &ChatAttachmentRef::mime_type).skip_if_none(),
                         field("compressionState", &ChatAttachmentRef::compression_state).skip_if_none());
  }
  bool operator==(const ChatAttachmentRef&) const = default;
};

inline constexpr const char* kUnknownAttachmentType = "application/octet-stream";

// kind "file"; the file name is the path's last component (the whole path when it has none); an unknown
// type is application/octet-stream and an unknown size 0, while mimeType stays absent.
ChatAttachmentRef chat_attachment_from_pending(const PendingAttachment& attachment);

}  // namespace tarvo::runtime
