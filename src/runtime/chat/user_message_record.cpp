/*
 * Turns a user message into the JSON content it is stored with, copying attachment fields one by
 * one instead of passing the incoming JSON through. Attachment members of the wrong type are
 * replaced by defaults, so a malformed attachment still yields a complete file object and does not
 * throw.
 */
#include "runtime/chat/user_message_record.h"

namespace tarvo::runtime::chat {

namespace {

nlohmann::json text_member(const nlohmann::json& attachment, const char* key) {
  if (attachment.is_object()) {
    auto it = attachment.find(key);
    if (it != attachment.end() && it->is_string()) return *it;
  }
  // The empty string stands in for a missing or non-string member, so the text keys filled from
  // here exist in each file object.
  return "";
}

nlohmann::json file_object(const nlohmann::json& attachment) {
  nlohmann::json file = nlohmann::json::object();
  file["id"] = text_member(attachment, "id");
  file["fileName"] = text_member(attachment, "fileName");
  file["filePath"] = text_member(attachment, "filePath");
  file["kind"] = text_member(attachment, "kind");
  file["fileType"] = text_member(attachment, "fileType");
  std::uint64_t size = 0;
  if (attachment.is_object()) {
    auto it = attachment.find("fileSize");
    // The JSON library keeps unsigned and signed integers apart, so both are tested: a parsed 120
    // is unsigned, while one built from a C++ int is signed. A negative, fractional or text size
    // leaves 0.
    if (it != attachment.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
    else if (it != attachment.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      size = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  file["fileSize"] = size;
  file["mimeType"] = nullptr;
  if (attachment.is_object()) {
    if (auto it = attachment.find("mimeType"); it != attachment.end() && it->is_string()) file["mimeType"] = *it;
    if (auto it = attachment.find("compressionState"); it != attachment.end() && it->is_string())
      file["compressionState"] = *it;
  }
  file["status"] = "uploaded";
  return file;
}

}  // namespace

nlohmann::json build_user_message_record(const std::string& text, const std::vector<nlohmann::json>& attachments,
                                         std::optional<UserReasoningMode> reasoning_mode) {
  nlohmann::json record = nlohmann::json::object();
  record["text"] = text;
  if (reasoning_mode) record["reasoningMode"] = *reasoning_mode == UserReasoningMode::Deep ? "deep" : "auto";
  if (!attachments.empty()) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& attachment : attachments) files.push_back(file_object(attachment));
    record["files"] = std::move(files);
  }
  return record;
}

}  // namespace tarvo::runtime::chat
