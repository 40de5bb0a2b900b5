#pragma once
// A local picture made ready for a chat message: a JPEG or PNG larger than needed is scaled to at most
// 1600 pixels on its longer side, re-encoded, and kept as a copy in the attachments folder when that
// really saves bytes. It never fails: every outcome names the file to attach (the copy or the source).
// Blocking: callers run it on a blocking worker.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::chat {

inline constexpr std::uint64_t kChatImageInputLimitBytes = 52'428'800;
inline constexpr std::uint64_t kChatImagePixelLimit = 64'000'000;

struct PreparedChatImage {
  std::string file_name;      // the source's last component, "image" when it has none
  std::string path;           // the file to attach
  std::string original_path;  // the source path as given
  std::uint64_t file_size = 0;
  std::uint64_t original_size = 0;
  std::optional<std::string> mime_type;
  bool compressed = false;
  std::string compression_state;  // "compressed", "skipped", "failed"
  std::optional<std::string> compression_skip_reason;

  bool operator==(const PreparedChatImage&) const = default;
};

// The nine keys in their order, nulls for absent values.
nlohmann::ordered_json prepared_chat_image_json(const PreparedChatImage& prepared);

PreparedChatImage prepare_chat_image(const std::string& source_path,
                                     const std::filesystem::path& attachments_dir, bool compress);
// The name the local-file routes call it by.
inline PreparedChatImage prepare_chat_image_file(const std::string& source_path,
                                                 const std::filesystem::path& attachments_dir,
                                                 bool compress) {
  return prepare_chat_image(source_path, attachments_dir, compress);
}

}  // namespace tarvo::runtime::chat
