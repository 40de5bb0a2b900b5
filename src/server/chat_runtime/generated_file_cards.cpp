#include "server/chat_runtime/generated_file_cards.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::server {

namespace {
std::string text_member(const nlohmann::json& obj, const char* camel, const char* snake) {
  for (const char* key : {camel, snake}) {
    auto it = obj.find(key);
    if (it != obj.end()) return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

std::string upper_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return s;
}
}  // namespace

void apply_delivery_degradation(nlohmann::json& card, const nlohmann::json& delivered) {
  if (!card.is_object() || !delivered.is_array()) return;
  std::string id;
  if (auto it = card.find("id"); it != card.end() && it->is_string()) id = it->get<std::string>();
  for (const auto& file : delivered) {
    if (!file.is_object()) continue;
    auto key = file.contains("fileId") ? "fileId" : "file_id";
    auto it = file.find(key);
    if (it == file.end() || !it->is_string() || it->get<std::string>() != id) continue;
    auto requested = text_member(file, "requestedFormat", "requested_format");
    auto actual = text_member(file, "actualFormat", "actual_format");
    if (!requested.empty() && requested != actual) {
      card["isDegraded"] = true;
      card["requestedFormat"] = requested;
      card["degradationNotice"] = upper_ascii(requested) + " 转换失败，已降级为 " + upper_ascii(actual) + " 格式";
    }
    return;  // only the first matching delivery counts
  }
}

}  // namespace tarvo::server
