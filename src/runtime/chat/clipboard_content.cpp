/*
 * Turns the clipboard into one of three results, trying copied files first and a picture second.
 * read_clipboard_content drives it: the offered list goes through parse_uri_list, and one absolute
 * path is enough to end the search there. Otherwise the picture is fetched, checked, encoded as
 * PNG and written under a new name in the given folder. The folder is the one thing calls share,
 * and a saved file is not deleted here.
 */
#include "runtime/chat/clipboard_content.h"

#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>

#include "common/unicode.h"
#include "common/uuid.h"
#include "net/router.h"
#include "runtime/chat/image_compression.h"

namespace tarvo::runtime::chat {

namespace fs = std::filesystem;

namespace {

// The milliseconds keep names roughly in time order; the first eight characters of the UUID keep
// two pictures saved in the same millisecond apart.
std::string picture_name() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "clipboard-" + std::to_string(ms) + "-" + new_uuid_v4_text().substr(0, 8) + ".png";
}

Result<ClipboardContent> save_picture(const fs::path& dir, platform::ClipboardPicture picture) {
  if (!dir.is_absolute()) return fail("剪贴板临时目录必须是绝对路径");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Tested by division because the product itself could wrap: for a width and height of 2^33 each,
  // max / width is 2^31 - 1, so the height is refused before multiplying.
  if (picture.width != 0 && picture.height > max / picture.width) return fail("剪贴板图片尺寸无效");
  const std::uint64_t pixels = picture.width * picture.height;
  if (pixels > max / 4) return fail("剪贴板图片尺寸无效");
  // The encoder is told the layout is RGBA, so the buffer must hold exactly four bytes per pixel:
  // 10 x 5 needs 200 bytes. Empty pictures end here too.
  if (picture.width == 0 || picture.height == 0 || picture.rgba.size() != pixels * 4)
    return fail("剪贴板图片像素数据无效");
  // Comes before the casts below, which would otherwise drop the high bits and describe a smaller
  // picture than the buffer holds.
  if (picture.width > std::numeric_limits<std::uint32_t>::max() ||
      picture.height > std::numeric_limits<std::uint32_t>::max())
    return fail("无法解析剪贴板图片像素");
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(picture.width);
  image.height = static_cast<std::uint32_t>(picture.height);
  image.layout = PixelLayout::Rgba;
  image.pixels = std::move(picture.rgba);
  auto png = encode_rgba_png(image);
  if (!png) return fail("无法编码剪贴板图片: " + png.error().message());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建剪贴板临时目录: " + ec.message());
  const fs::path path = dir / picture_name();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // Closed before the test, so that a failure while flushing the last bytes is noticed as well
    // and the partial file is removed.
    out.close();
    if (!out) {
      const std::string text = std::error_code(errno != 0 ? errno : EIO, std::system_category()).message();
      fs::remove(path, ec);
      return fail("无法保存剪贴板图片: " + text);
    }
  }
  return ClipboardContent(ClipboardImage{
      path.filename().string(), unicode::to_valid_utf8_lossy(path.string()), png->size(), "image/png"});
}

// "C:\..." is a drive, not a scheme.
bool has_scheme(std::string_view line) {
  // A colon at index 1 is a drive letter, so at least two characters must stand before it. The
  // first must be a letter; digits, '+', '-' and '.' count only after it.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = line[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("file://")) {
      const std::string_view rest = line.substr(7);
      const auto slash = rest.find('/');
      const std::string_view host = rest.substr(0, slash);
      if (slash == std::string_view::npos || (!host.empty() && host != "localhost")) continue;
      names.push_back(net::percent_decode(rest.substr(slash)));
    } else if (line.starts_with("file:/")) {
      names.push_back(net::percent_decode(line.substr(5)));
    } else if (!has_scheme(line)) {
      names.emplace_back(line);
    }
  }
  return names;
}

nlohmann::ordered_json clipboard_content_json(const ClipboardContent& content) {
  nlohmann::ordered_json out;
  if (const auto* files = std::get_if<ClipboardFiles>(&content)) {
    out["kind"] = "files";
    out["filePaths"] = files->file_paths;
  } else if (const auto* image = std::get_if<ClipboardImage>(&content)) {
    out["kind"] = "image";
    out["fileName"] = image->file_name;
    out["filePath"] = image->file_path;
    out["fileSize"] = image->file_size;
    out["mimeType"] = image->mime_type;
  } else {
    out["kind"] = "empty";
  }
  return out;
}

Result<ClipboardContent> read_clipboard_content(const fs::path& clipboard_dir,
                                                const ClipboardSource& source) {
  const platform::ClipboardFileList list = source.file_list();
  if (list.state == platform::ClipboardFileList::State::Unreadable) return fail("无法打开 Windows 剪贴板");
  if (list.state == platform::ClipboardFileList::State::Listed) {
    ClipboardFiles files;
    for (const auto& name : parse_uri_list(list.uri_list))
      if (!name.empty() && fs::path(name).is_absolute())
        files.file_paths.push_back(unicode::to_valid_utf8_lossy(name));
    // A list without any absolute path is not an error; control goes on to the picture.
    if (!files.file_paths.empty()) return ClipboardContent(std::move(files));
  }
  auto picture = source.picture();
  if (!picture) return ClipboardContent(ClipboardEmpty{});
  return save_picture(clipboard_dir, std::move(*picture));
}

}  // namespace tarvo::runtime::chat
