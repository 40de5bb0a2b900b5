#include "connector/im/shared/im_attachments.h"

#include <fstream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "runtime/chat/image_format.h"

namespace tarvo::connector::im::shared {

DetectedImageKind detect_image_kind(std::string_view header, std::string_view file_name,
                                    const std::optional<std::string>& declared_mime) {
  using F = runtime::chat::DetectedImageFormat;
  // A platform's file called ".png" is a PNG by its name, where a workspace's hidden file has no extension.
  const auto slash = file_name.find_last_of("/\\");
  const std::string name =
      "x" + std::string(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
  std::optional<std::string_view> mime;
  if (declared_mime) mime = *declared_mime;
  switch (runtime::chat::detect_image_format(header, name, mime)) {
    case F::Jpeg:
      return DetectedImageKind::Jpeg;
    case F::Png:
      return DetectedImageKind::Png;
    case F::Gif:
      return DetectedImageKind::Gif;
    case F::Webp:
      return DetectedImageKind::Webp;
    case F::Svg:
      return DetectedImageKind::Svg;
    case F::Unknown:
      break;
  }
  return DetectedImageKind::None;
}

std::optional<std::string> image_kind_mime(DetectedImageKind kind) {
  switch (kind) {
    case DetectedImageKind::Jpeg:
      return "image/jpeg";
    case DetectedImageKind::Png:
      return "image/png";
    case DetectedImageKind::Gif:
      return "image/gif";
    case DetectedImageKind::Webp:
      return "image/webp";
    default:
      return std::nullopt;
  }
}

runtime::chat::ChatAttachmentRef build_im_attachment(std::string id, std::string file_name,
                                                     std::string file_path, std::uint64_t size,
                                                     bool marked_as_file, std::string file_type,
                                                     std::optional<std::string> declared_mime) {
  std::string header;
  {
    std::ifstream in(file_path, std::ios::binary);
    char buffer[16];
    if (in && in.read(buffer, sizeof buffer).gcount() > 0)
      header.assign(buffer, static_cast<std::size_t>(in.gcount()));
  }
  const DetectedImageKind kind = detect_image_kind(header, file_name, declared_mime);
  runtime::chat::ChatAttachmentRef ref;
  ref.id = std::move(id);
  ref.file_name = std::move(file_name);
  ref.file_path = std::move(file_path);
  ref.file_size = size;
  if (auto mime = image_kind_mime(kind)) {
    ref.kind = "image";
    ref.file_type = "image";
    ref.mime_type = std::move(mime);
  } else {
    ref.kind = marked_as_file ? "file" : "image";
    ref.file_type = marked_as_file ? std::move(file_type) : "image";
    ref.mime_type = std::move(declared_mime);
  }
  return ref;
}

std::string im_attachment_address(std::string_view path) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (!drive) return "file://" + std::string(path);
  std::string out = "file:///";
  for (char c : path) out += c == '\\' ? '/' : c;
  return out;
}

std::string compose_im_turn_text(bool one_to_one, std::string_view sender_label, std::string_view text,
                                 const std::vector<runtime::chat::ChatAttachmentRef>& attachments,
                                 const std::vector<std::string>& failed_names) {
  std::vector<std::string> parts;
  if (one_to_one) {
    if (!text.empty()) parts.emplace_back(text);
  } else if (!text.empty()) {
    parts.push_back(fmt::format("[{}]: {}", sender_label, text));
  } else {
    parts.push_back(fmt::format("[{}]:", sender_label));
  }
  for (const auto& a : attachments) {
    const std::string address = im_attachment_address(a.file_path);
    if (a.kind == "image")
      parts.push_back(fmt::format("![{}](<{}>)", a.file_name, address));
    else
      parts.push_back(fmt::format("[附件: {}](<{}>)", a.file_name, address));
  }
  if (!failed_names.empty())
    parts.push_back(fmt::format("[注意：以下附件下载失败，未能加载：{}]", fmt::join(failed_names, ", ")));
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

std::optional<std::string> download_mime_type(std::string_view extension) {
  static const std::map<std::string_view, std::string_view> table = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"zip", "application/zip"},
  };
  std::string lower(extension);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = table.find(lower);
  if (it == table.end()) return std::nullopt;
  return std::string(it->second);
}

Status settle_downloaded_file(const std::filesystem::path& temporary, const std::filesystem::path& stored) {
  std::error_code ec;
  if (std::filesystem::exists(stored, ec)) {  // the same content came before: keep that file
    std::filesystem::remove(temporary, ec);
    return {};
  }
  std::filesystem::rename(temporary, stored, ec);
  if (ec) {
    const std::string text = ec.message();
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail("rename: " + text);
  }
  return {};
}

}  // namespace tarvo::connector::im::shared
