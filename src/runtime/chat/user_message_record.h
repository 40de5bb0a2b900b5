#pragma once
// The content a user message is stored with: its text together with the attachments and the reasoning mode
// the user chose, as one JSON map (keys in ascending byte order).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::chat {

enum class UserReasoningMode { Auto, Deep };

// {"text"}, plus "reasoningMode" ("auto"/"deep") when a mode is given and "files" when there are
// attachments. Each attachment is an object of the turn's attachment fields (id, fileName, filePath, kind,
// fileType, fileSize, mimeType, compressionState); a file object carries them with "mimeType" null when
// absent, "compressionState" only when present and "status" "uploaded".
nlohmann::json build_user_message_record(const std::string& text, const std::vector<nlohmann::json>& attachments,
                                         std::optional<UserReasoningMode> reasoning_mode);

}  // namespace tarvo::runtime::chat
