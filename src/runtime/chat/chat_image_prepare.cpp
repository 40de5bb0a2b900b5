/*
 * Tries to shrink one PNG or JPEG picture and reports the result, leaving the source file as it
 * is. Tests run from cheap to costly: size on disk, signature of the first bytes, whole read,
 * declared dimensions, decoding, then resizing and encoding in the same format. A step that
 * rejects or fails ends the run with an outcome that points back to the source path. A new file is
 * written only when the encoded bytes are fewer than the source's and start like the expected
 * format.
 */
#include "runtime/chat/chat_image_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "runtime/chat/image_compression.h"
#include "runtime/chat/image_decode.h"
#include "runtime/chat/image_format.h"
#include "runtime/chat/image_resample.h"

namespace tarvo::runtime::chat {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::image_compression";

std::string os_text(int code) { return platform::os_error(code).message(); }

// Gives the name for the reply, or "image" where the path has none of use: "pics/", ".." or a name
// that is not UTF-8, on which nlohmann's default dump() would throw.
std::string source_file_name(const std::string& source) {
  const fs::path path(source);
  if (!path.has_filename()) return "image";
  const std::string name = path.filename().string();
  if (name == "." || name == ".." || !unicode::is_valid_utf8(name)) return "image";
  return name;
}

std::optional<std::string> mime_of(DetectedImageFormat format) {
  auto mime = image_format_mime_type(format);
  return mime ? std::optional<std::string>(std::string(*mime)) : std::nullopt;
}

bool has_signature(std::string_view bytes, ImageFormat format) {
  return format == ImageFormat::Png ? bytes.size() >= 8 && bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n"
                                    : bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF";
}

// Follows the content, not the name: JPEG data in "a.png" gives "jpg", and "a.JPEG" gives "jpeg".
// A leading dot starts no extension, so ".jpeg" gives "jpg".
std::string copy_extension(ImageFormat format, const std::string& file_name) {
  if (format == ImageFormat::Png) return "png";
  const auto dot = file_name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    const std::string extension = unicode::ascii_lower(file_name.substr(dot + 1));
    if (extension == "jpeg") return "jpeg";
  }
  return "jpg";
}

std::string copy_name(const std::string& extension) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "chat-image-" + std::to_string(ms) + "-" + new_uuid_v4_text().substr(0, 8) + "." + extension;
}

// The first bytes: one read of at most 16. Non-blocking, so that a FIFO without a writer answers at once
// instead of holding the worker.
tl::expected<std::string, std::string> read_head(const std::string& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(os_text(errno));
  std::array<char, 16> head{};
  ssize_t got;
  do {
    got = ::read(fd, head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  // Saved before close(), which may overwrite errno. A FIFO without a writer reads 0 bytes, so the
  // head is empty and the caller reports unsupported_format.
  const int code = errno;
  ::close(fd);
  if (got < 0) return tl::unexpected(os_text(code));
  return std::string(head.data(), static_cast<std::size_t>(got));
}

tl::expected<void, std::string> write_copy(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return tl::unexpected(os_text(errno));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may go out only at close(), so the stream is tested after it; a full disk may
  // not show up earlier.
  out.close();
  if (!out) {
    // The stream may fail without setting errno, and code 0 would read as success.
    const std::string text = os_text(errno != 0 ? errno : EIO);
    std::error_code ignored;
    fs::remove(path, ignored);  // no half-written copy left behind
    return tl::unexpected(text);
  }
  return {};
}

}  // namespace

nlohmann::ordered_json prepared_chat_image_json(const PreparedChatImage& p) {
  nlohmann::ordered_json out;
  out["fileName"] = p.file_name;
  out["path"] = p.path;
  out["originalPath"] = p.original_path;
  out["fileSize"] = p.file_size;
  out["originalSize"] = p.original_size;
  // A missing type is written as null, so the key is there in each reply.
  out["mimeType"] = p.mime_type ? nlohmann::ordered_json(*p.mime_type) : nlohmann::ordered_json(nullptr);
  out["compressed"] = p.compressed;
  out["compressionState"] = p.compression_state;
  out["compressionSkipReason"] = p.compression_skip_reason
                                     ? nlohmann::ordered_json(*p.compression_skip_reason)
                                     : nlohmann::ordered_json(nullptr);
  return out;
}

PreparedChatImage prepare_chat_image(const std::string& source_path, const fs::path& attachments_dir,
                                     bool compress) {
  // 1. What every outcome before the whole read carries.
  struct stat st {};
  // A failed stat counts as 0 bytes, which passes the size limit and leaves read_head() to report
  // the failure.
  const std::uint64_t disk_size =
      ::stat(source_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::string file_name = source_file_name(source_path);
  const std::optional<std::string> mime_by_name = mime_of(detect_image_format({}, file_name));

  // For the outcomes without a copy: path and original path are both the source, and both sizes
  // are equal.
  auto source_outcome = [&](std::string state, std::string reason, std::optional<std::string> mime,
                            std::uint64_t size) {
    return PreparedChatImage{file_name, source_path,      source_path,      size, size, std::move(mime),
                             false,     std::move(state), std::move(reason)};
  };
  auto skipped_by_name = [&](const char* reason) {
    return source_outcome("skipped", reason, mime_by_name, disk_size);
  };

  if (!compress) return skipped_by_name("compression_disabled");
  if (disk_size > kChatImageInputLimitBytes) return skipped_by_name("input_file_too_large");

  auto head = read_head(source_path);
  if (!head) {
    TLOG_DEBUG(kLogTarget, "[image_compression] prepare header read failed: {}", head.error());
    return source_outcome("failed", "read_failed", mime_by_name, disk_size);
  }
  if (!has_signature(*head, ImageFormat::Jpeg) && !has_signature(*head, ImageFormat::Png))
    return skipped_by_name("unsupported_format");

  auto content = platform::read_file_bytes(source_path);
  if (!content) {
    TLOG_DEBUG(kLogTarget, "[image_compression] prepare read failed: {}", content.error().message());
    return source_outcome("failed", "read_failed", std::nullopt, disk_size);
  }
  // From here on the size is that of the bytes read, as the file may have changed since stat.
  const std::uint64_t length = content->size();
  const DetectedImageFormat detected = detect_image_format(*content, file_name);
  const std::optional<std::string> mime = mime_of(detected);
  auto by_content = [&](const char* state, const char* reason) {
    return source_outcome(state, reason, mime, length);
  };
  // The format is checked again on the full content, since the file may have been replaced between
  // the two reads.
  if (detected != DetectedImageFormat::Jpeg && detected != DetectedImageFormat::Png)
    return by_content("skipped", "unsupported_format");
  const ImageFormat format = detected == DetectedImageFormat::Png ? ImageFormat::Png : ImageFormat::Jpeg;
  // The record names the step that failed, while the reply says compression_failed for each of
  // them. Both recorded sizes are the source's, as nothing was saved.
  auto failed = [&](const char* recorded, const char* line, const std::string& error) {
    record_image_compression_outcome(format, false, length, length, recorded);
    TLOG_DEBUG(kLogTarget, "[image_compression] {}: {}", line, error);
    return by_content("failed", "compression_failed");
  };

  auto dims = read_image_dimensions(*content);
  if (!dims) return failed("decode_failed", "dimension read failed", dims.error().message());
  // Tested before decoding, so a small file that declares a huge picture is refused before its
  // pixels take memory. The product is formed in 64 bits: 70000 x 70000 is 4900000000, beyond the
  // 32-bit range.
  if (std::uint64_t(dims->width) * dims->height > kChatImagePixelLimit)
    return by_content("skipped", "decode_pixel_limit_exceeded");

  auto picture = decode_image(*content);
  if (!picture) return failed("decode_failed", "decode failed", picture.error().message());

  const ImageDimensions target = chat_image_target_size(picture->width, picture->height);
  if (target.width != picture->width || target.height != picture->height)
    *picture = resize_lanczos3(*picture, target.width, target.height);

  // The source's format is kept, so the MIME type found earlier holds for the copy as well.
  auto encoded =
      format == ImageFormat::Png ? optimize_png_image(*picture, 1000, 2) : encode_jpeg_image(*picture, 80);
  if (!encoded) return failed("encode_failed", "encode failed", encoded.error().message());

  const std::string_view candidate(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  // Equal size is no gain either: 5000 bytes in and 5000 out keep the source.
  if (encoded->size() >= length) {
    record_image_compression_outcome(format, false, length, length, "compressed_not_smaller");
    return by_content("skipped", "compressed_not_smaller");
  }
  // The result is checked by its signature and dimensions, not by a full decode.
  if (!has_signature(candidate, format) || !read_image_dimensions(candidate)) {
    record_image_compression_outcome(format, false, length, length, "candidate_decode_failed");
    return by_content("skipped", "candidate_decode_failed");
  }
  // Recorded once the encoding holds, before the copy is written; a write failure below still
  // leaves this entry.
  record_image_compression_outcome(format, true, length, encoded->size(), "compressed");
  clear_image_compression_failures(format);

  std::error_code ec;
  fs::create_directories(attachments_dir, ec);
  if (ec) {
    TLOG_DEBUG(kLogTarget, "[image_compression] prepare create tmp dir failed: {}", ec.message());
    return by_content("failed", "write_failed");
  }
  const fs::path copy = attachments_dir / copy_name(copy_extension(format, file_name));
  if (auto written = write_copy(copy, *encoded); !written) {
    TLOG_DEBUG(kLogTarget, "[image_compression] prepare write failed: {}", written.error());
    return by_content("failed", "write_failed");
  }
  return PreparedChatImage{file_name,   unicode::to_valid_utf8_lossy(copy.string()),
                           source_path, encoded->size(),
                           length,      mime,
                           true,        "compressed",
                           std::nullopt};
}

}  // namespace tarvo::runtime::chat
