/*
 * Decides whether a file may be shared, first from its name and then from its leading bytes, and
 * works out when a mislabelled image can be converted instead of refused. Refusals travel as short
 * string codes, which a separate lookup turns into display text. The content test feeds the
 * planner, which probes the image, checks its decoded size and derives the new name before it
 * offers a conversion. The format, pixel and buffer checks hold no state and can be called in any
 * order.
 */
#include "sharing/share_file_checks.h"

#include <array>
#include <fstream>
#include <set>

#include "common/unicode.h"
#include "sharing/image_normalization.h"

namespace tarvo::sharing {

namespace {

// The text after the last dot; a dot that begins the name starts no extension.
std::optional<std::string_view> extension_of(std::string_view name) {
  // "report.PDF" gives "PDF", "a." gives an empty view and ".env" gives none, so callers have to
  // handle empty and absent separately.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Entries are lower case, so a caller has to lower the extension before looking it up.
const std::set<std::string, std::less<>>& allowed_extensions() {
  static const std::set<std::string, std::less<>> kAllowed{
      "md",   "png",  "jpg",  "gif",  "bmp",  "pdf",  "txt",  "csv",     "tsv", "doc",
      "xls",  "ppt",  "rtf",  "css",  "sql",  "yml",  "xml",  "htm",     "svg", "jpeg",
      "webp", "json", "docx", "xlsx", "pptx", "yaml", "html", "markdown"};
  return kAllowed;
}

bool starts_with_bytes(std::string_view head, std::string_view sig, std::size_t offset = 0) {
  // The size test comes first because substr throws when the offset lies past the end. "WEBP" at
  // offset 8 therefore needs a head of at least 12 bytes; a shorter one simply does not match.
  return head.size() >= offset + sig.size() && head.substr(offset, sig.size()) == sig;
}

}  // namespace

Status check_share_cancelled(const CancelToken& cancel) {
  if (cancel.is_cancelled()) return fail(kShareCancelled);
  return {};
}

// Name faults are tested before the type, so "a/b.exe" yields "unsupportedName" while "b.exe"
// yields "unsupportedType". The 255 limit counts bytes: a name in three-byte UTF-8 characters
// reaches it after 85 of them.
std::optional<std::string> check_share_file_name(std::string_view file_name, std::string_view file_type) {
  if (file_name.empty() || file_name.size() > 255) return "unsupportedName";
  // The explicit length 5 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  if (file_name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string_view::npos)
    return "unsupportedName";
  if (!unicode::is_valid_utf8(file_name) || file_name == "." || file_name == "..") return "unsupportedName";
  if (unicode::ascii_lower(file_type) == "folder") return "unsupportedName";
  const auto ext = extension_of(file_name);
  if (!ext || ext->empty()) return "unsupportedName";
  if (!allowed_extensions().contains(unicode::ascii_lower(*ext))) return "unsupportedType";
  return std::nullopt;
}

Result<bool> file_content_matches_extension(const std::filesystem::path& path, std::string_view file_name) {
  const auto ext_view = extension_of(file_name);
  // True here means "nothing to contradict": text or office files pass without a signature test,
  // so this result alone does not say that a type is allowed.
  if (!ext_view || !unicode::is_valid_utf8(*ext_view)) return true;
  const std::string ext = unicode::ascii_lower(*ext_view);
  static const std::set<std::string, std::less<>> kSniffed{"png", "jpg", "jpeg", "gif", "bmp", "pdf", "webp"};
  if (!kSniffed.contains(ext)) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("无法打开文件：" + path.string());
  std::array<char, 512> buffer{};
  in.read(buffer.data(), buffer.size());
  // A file shorter than 512 bytes sets eof and fail but not bad, so it goes on with the gcount
  // bytes it delivered. An empty file gives an empty head and matches no signature.
  if (in.bad()) return fail("无法读取文件：" + path.string());
  const std::string_view head(buffer.data(), static_cast<std::size_t>(in.gcount()));
  if (ext == "png") return starts_with_bytes(head, "\x89PNG\r\n\x1a\n");
  if (ext == "jpg" || ext == "jpeg") return starts_with_bytes(head, "\xff\xd8\xff");
  if (ext == "gif") return starts_with_bytes(head, "GIF87a") || starts_with_bytes(head, "GIF89a");
  if (ext == "bmp") return starts_with_bytes(head, "BM");
  if (ext == "pdf") return starts_with_bytes(head, "%PDF-");
  // Only webp is left at this point. Its RIFF header holds a four-byte size between the two tags,
  // hence offset 8.
  return starts_with_bytes(head, "RIFF") && starts_with_bytes(head, "WEBP", 8);
}

// An empty result means the file can be shared as it is, a reason means it is refused, and a plan
// without a reason means it is shared after conversion. The two members are never both set.
ShareContentPlan plan_share_file_content(const std::filesystem::path& path, std::string_view file_name,
                                         std::string_view source) {
  auto matches = file_content_matches_extension(path, file_name);
  // A failure to open and a failure to read both end up as "fileMissing"; the detailed error is
  // dropped.
  if (!matches) return {"fileMissing", std::nullopt};
  if (*matches) return {};
  static const std::set<std::string, std::less<>> kConvertible{"png", "jpg", "gif", "bmp", "jpeg", "webp"};
  const auto ext = extension_of(file_name);
  if (source != "generated" || !ext || !kConvertible.contains(unicode::ascii_lower(*ext)))
    return {"contentMismatch", std::nullopt};
  // The lambda gathers every probe, size and naming failure into one Result, so each of them falls
  // back to "contentMismatch". With chart.png that really holds JPEG data, the kind is Jpeg and
  // the plan becomes chart.jpg with format "jpeg".
  auto plan = [&]() -> Result<ShareNormalizationPlan> {
    auto info = probe_share_image_file(path, kShareImageFileLimit);
    if (!info) return fail(info.error());
    if (auto s = check_image_buffer(info->width, info->height, info->kind); !s) return fail(s.error());
    const bool png = info->kind == ShareImageKind::Png;
    auto name = normalized_image_file_name(file_name, png ? "png" : "jpg");
    if (!name) return fail(name.error());
    return ShareNormalizationPlan{*name, png ? "png" : "jpeg"};
  }();
  if (!plan) return {"contentMismatch", std::nullopt};
  return {std::nullopt, *plan};
}

// An unknown code still gets a generic text, so a new code needs its own line here to be explained
// to the user.
std::optional<std::string> share_unavailable_reason_message(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  if (*code == "fileMissing") return "本地文件不存在或不在授权目录中";
  if (*code == "emptyFile") return "空文件不能公开分享";
  if (*code == "unsupportedName") return "文件夹、无扩展名或不安全的文件名不能公开分享";
  if (*code == "unsupportedType") return "该文件类型不允许公开分享";
  if (*code == "contentMismatch") return "文件内容与扩展名不一致";
  return "不可用";
}

std::optional<std::string> detect_image_format(std::string_view head) {
  if (starts_with_bytes(head, "\x89PNG\r\n\x1a\n")) return "png";
  if (starts_with_bytes(head, "\xff\xd8\xff")) return "jpeg";
  if (starts_with_bytes(head, "GIF87a") || starts_with_bytes(head, "GIF89a")) return "gif";
  if (starts_with_bytes(head, "RIFF") && starts_with_bytes(head, "WEBP", 8)) return "webp";
  if (starts_with_bytes(head, "BM")) return "bmp";
  // The TIFF and ICO signatures contain NUL bytes, so their views need explicit lengths to be
  // compared in full.
  if (starts_with_bytes(head, std::string_view("II*\0", 4)) ||
      starts_with_bytes(head, std::string_view("MM\0*", 4)))
    return "tiff";
  if (starts_with_bytes(head, std::string_view("\0\0\1\0", 4))) return "ico";
  return std::nullopt;
}

// A recognised format other than PNG or JPEG is no error here; it becomes Other, which
// check_image_buffer then refuses.
Result<ShareImageKind> image_format_kind(const std::optional<std::string>& format) {
  if (!format) return fail("无法识别图片格式");
  if (*format == "png") return ShareImageKind::Png;
  if (*format == "jpeg") return ShareImageKind::Jpeg;
  return ShareImageKind::Other;
}

Status check_image_pixels(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width > kShareImagePixelLimit || width * height > kShareImagePixelLimit)
    return fail("图片像素超过安全转换上限");
  return {};
}

// Sizes the decoded buffer at 4 bytes a pixel for PNG and 3 for JPEG. A 6000 x 6000 image needs
// 144,000,000 bytes as PNG and is refused, but 108,000,000 as JPEG and fits under 134,217,728.
Status check_image_buffer(std::uint64_t width, std::uint64_t height, ShareImageKind kind) {
  std::uint64_t per_pixel = 0;
  if (kind == ShareImageKind::Png) per_pixel = 4;
  if (kind == ShareImageKind::Jpeg) per_pixel = 3;
  if (per_pixel == 0) return fail("仅支持安全转换 JPEG 和 PNG 图片");
  std::uint64_t pixels = 0;
  std::uint64_t bytes = 0;
  // Both products are checked for overflow, since a wrapped value could look small enough to pass
  // the limit below.
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, per_pixel, &bytes))
    return fail("图片转换缓冲大小无效");
  if (bytes == 0 || bytes > kShareImageMemoryLimit) return fail("图片转换缓冲超过安全转换上限");
  return {};
}

Result<std::string> normalized_image_file_name(std::string_view file_name, std::string_view extension) {
  // The stem as a path sees it: ".env" is all stem, "a.tar.gz" loses only ".gz".
  const auto dot = file_name.rfind('.');
  const std::string_view stem =
      (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
  // The stem becomes part of a new file name, so path separators are refused here even if the
  // caller has checked the name already.
  if (stem.empty() || !unicode::is_valid_utf8(stem) || stem.find_first_of("/\\") != std::string_view::npos)
    return fail("图片文件名无效");
  return std::string(stem) + "." + std::string(extension);
}

Error image_error_context(const Error& cause, std::string message) {
  return Error(std::move(message), cause);
}

}  // namespace tarvo::sharing
