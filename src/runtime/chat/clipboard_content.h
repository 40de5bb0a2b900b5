#pragma once
// What the user copied, as a chat attachment: the files copied in the file manager, or a copied picture
// saved as a PNG file in the clipboard folder, or nothing. Blocking: callers run it on a blocking worker.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/clipboard.h"

namespace tarvo::runtime::chat {

struct ClipboardFiles {
  std::vector<std::string> file_paths;
};
struct ClipboardImage {
  std::string file_name;
  std::string file_path;
  std::uint64_t file_size = 0;
  std::string mime_type = "image/png";
};
struct ClipboardEmpty {};
using ClipboardContent = std::variant<ClipboardFiles, ClipboardImage, ClipboardEmpty>;

// {"kind": "files"|"image"|"empty", ...} with the image's keys in the order kind, fileName, filePath,
// fileSize, mimeType.
nlohmann::ordered_json clipboard_content_json(const ClipboardContent& content);

// Where the clipboard is read from; the system clipboard unless a test gives its own.
struct ClipboardSource {
  std::function<platform::ClipboardFileList()> file_list = platform::read_clipboard_file_list;
  std::function<Result<platform::ClipboardPicture>()> picture = platform::read_clipboard_picture;
};

// The names of a "text/uri-list": lines without their line ends, "#" comments and empty lines skipped,
// "file:" URIs (empty or "localhost" host) as percent-decoded paths, other URIs skipped, other lines as
// they are.
std::vector<std::string> parse_uri_list(std::string_view text);

// A message (the error's text) when a file list is offered but cannot be read, or a picture cannot be
// checked, encoded or saved; no readable picture is the empty content, not an error.
Result<ClipboardContent> read_clipboard_content(const std::filesystem::path& clipboard_dir,
                                                const ClipboardSource& source = {});

}  // namespace tarvo::runtime::chat
