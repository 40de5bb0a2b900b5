/*
 * Turns a local path into the JSON object that the front end renders. preview_route sorts a path
 * by its extension alone, without touching the disk, and the two builders do the rest. Both begin
 * with check_file, which either supplies the finished answer or lets them go on. The inline
 * builder then reads the bytes and picks a shape from the tables by file name, while the HTML
 * builder registers the page's folder and answers with a URL. A file that can be examined but not
 * shown is a successful result of kind "unsupported"; failed reads and text that is not UTF-8 are
 * errors.
 */
#include "documents/file_preview_payload.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/base64.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "documents/preview_capabilities.h"

namespace tarvo::documents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keys must be written in lower case: code_language lowers the name and then compares exactly, so
// a key with a capital would never match.
struct CodeName {
  std::string_view key;  // a whole lower-cased file name, or an extension
  std::string_view language;
};

constexpr std::array kCodeFileNames{
    CodeName{".env", "ini"},
    CodeName{"makefile", "bash"},
    CodeName{"dockerfile", "dockerfile"},
};

constexpr std::array kCodeExtensions{
    CodeName{"c", "c"},
    CodeName{"h", "c"},
    CodeName{"cc", "cpp"},
    CodeName{"cp", "cpp"},
    CodeName{"cpp", "cpp"},
    CodeName{"cxx", "cpp"},
    CodeName{"hpp", "cpp"},
    CodeName{"hxx", "cpp"},
    CodeName{"cs", "csharp"},
    CodeName{"go", "go"},
    CodeName{"js", "javascript"},
    CodeName{"mjs", "javascript"},
    CodeName{"cjs", "javascript"},
    CodeName{"jsx", "javascript"},
    CodeName{"ts", "typescript"},
    CodeName{"mts", "typescript"},
    CodeName{"cts", "typescript"},
    CodeName{"tsx", "typescript"},
    CodeName{"py", "python"},
    CodeName{"pyw", "python"},
    CodeName{"rs", "rust"},
    CodeName{"sh", "bash"},
    CodeName{"zsh", "bash"},
    CodeName{"bash", "bash"},
    CodeName{"fish", "bash"},
    CodeName{"ps1", "powershell"},
    CodeName{"psm1", "powershell"},
    CodeName{"php", "php"},
    CodeName{"java", "java"},
    CodeName{"json", "json"},
    CodeName{"jsonc", "json"},
    CodeName{"yml", "yaml"},
    CodeName{"yaml", "yaml"},
    CodeName{"ini", "ini"},
    CodeName{"toml", "ini"},
    CodeName{"conf", "ini"},
    CodeName{"properties", "ini"},
    CodeName{"xml", "xml"},
    CodeName{"css", "css"},
    CodeName{"scss", "css"},
    CodeName{"less", "css"},
    CodeName{"sql", "sql"},
};

struct OtherKind {
  std::string_view extension;
  std::string_view kind;
  std::string_view mime;
};

// "svg" stands here as an image, so it goes out as a data URL and skips the UTF-8 check that the
// text kinds get.
constexpr std::array kOtherKinds{
    OtherKind{"md", "markdown", "text/markdown"}, OtherKind{"markdown", "markdown", "text/markdown"},
    OtherKind{"txt", "text", "text/plain"},       OtherKind{"text", "text", "text/plain"},
    OtherKind{"csv", "csv", "text/csv"},          OtherKind{"png", "image", "image/png"},
    OtherKind{"jpg", "image", "image/jpeg"},      OtherKind{"jpeg", "image", "image/jpeg"},
    OtherKind{"gif", "image", "image/gif"},       OtherKind{"webp", "image", "image/webp"},
    OtherKind{"bmp", "image", "image/bmp"},       OtherKind{"svg", "image", "image/svg+xml"},
};

constexpr std::string_view kCodeTooLargeReason =
    "Code files larger than 2 MB cannot be syntax-highlighted in the browser";

std::optional<std::string> utf8_file_name(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().string();
  // A path such as "/a/.." has ".." as its last component, which names a directory step and not a
  // file, so it counts as having no name.
  if (name == "." || name == ".." || !unicode::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string os_text(int code) { return platform::os_error(code).message(); }

// The metadata checks every inline and HTML preview starts with: a regular file (links followed) of at
// most 16 MiB. Returns the size, or the finished answer (an unsupported payload or the error).
struct Checked {
  // Of use only while `answer` is empty; it is 0 when stat failed or the path is not a regular
  // file.
  std::uint64_t size = 0;
  // When set, the check has settled the matter and the caller must return this value without
  // reading the file.
  std::optional<Result<json>> answer;
};

// The limit is inclusive: 16777216 bytes go on, 16777217 are refused. A failed stat is an error,
// while a directory or an oversized file is an ordinary "unsupported" answer.
Checked check_file(const fs::path& path, const std::string& file_name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {0, Result<json>(tl::unexpected(Error("File is unavailable: " + os_text(errno))))};
  if (!S_ISREG(st.st_mode))
    return {0, Result<json>(unsupported_preview_payload(file_name, "Not a regular file"))};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kFilePreviewLimitBytes)
    return {size, Result<json>(unsupported_preview_payload(file_name, "File is too large to preview"))};
  return {size, std::nullopt};
}

Result<std::string> utf8_text(std::string bytes) {
  if (!unicode::is_valid_utf8(bytes)) return tl::unexpected(Error("File is not valid UTF-8"));
  return bytes;
}

}  // namespace

std::string file_name_or_unknown(const fs::path& path) { return utf8_file_name(path).value_or("unknown"); }

json unsupported_preview_payload(std::string file_name, std::string reason) {
  return json{{"kind", "unsupported"}, {"fileName", std::move(file_name)}, {"reason", std::move(reason)}};
}

std::optional<std::string> preview_extension(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The last dot decides, so "archive.tar.gz" gives "gz" and "Report.PDF" gives "pdf". A dot at
  // position 0 marks a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!unicode::is_valid_utf8(extension)) return std::nullopt;
  return unicode::ascii_lower(extension);
}

// The whole name is tried before the extension. "Makefile" is found as "makefile" and gives
// "bash"; ".env" has no extension and can match only in the first table; ".env.json" misses there
// and gives "json" by its extension.
std::optional<std::string> code_language(const fs::path& path) {
  auto name = utf8_file_name(path);
  if (!name) return std::nullopt;
  const std::string lowered = unicode::ascii_lower(*name);
  for (const auto& row : kCodeFileNames)
    if (row.key == lowered) return std::string(row.language);
  if (auto extension = preview_extension(path))
    for (const auto& row : kCodeExtensions)
      if (row.key == *extension) return std::string(row.language);
  return std::nullopt;
}

// Only the newer Office formats go to the converter. A "doc" or "xls" falls through to Inline,
// where no table lists it and it ends as "unsupported".
PreviewRoute preview_route(const fs::path& path) {
  const auto extension = preview_extension(path);
  if (!extension) return PreviewRoute::Inline;
  if (*extension == "htm" || *extension == "html") return PreviewRoute::Html;
  if (*extension == "pdf" || *extension == "docx" || *extension == "pptx" || *extension == "xlsx")
    return PreviewRoute::Document;
  return PreviewRoute::Inline;
}

// Code is tried first because it has a smaller limit and carries a language; the other kinds share
// the path below it. The checks run from cheap to costly: metadata, then size, then content.
Result<json> build_file_preview_payload(const fs::path& path) {
  const std::string file_name = file_name_or_unknown(path);
  auto checked = check_file(path, file_name);
  if (checked.answer) return std::move(*checked.answer);

  if (auto language = code_language(path)) {
    // Refuses on the size from stat, so a 3 MiB source file is turned away without being read.
    if (checked.size > kCodePreviewLimitBytes)
      return unsupported_preview_payload(file_name, std::string(kCodeTooLargeReason));
    auto bytes = platform::read_file_bytes(path, kFilePreviewLimitBytes);
    if (!bytes) return tl::unexpected(bytes.error());
    // The file may have grown since stat, so the limit is applied again to the bytes really read.
    if (bytes->size() > kCodePreviewLimitBytes)
      return unsupported_preview_payload(file_name, std::string(kCodeTooLargeReason));
    auto content = utf8_text(std::move(*bytes));
    if (!content) return tl::unexpected(content.error());
    return json{{"kind", "code"},
                {"fileName", file_name},
                {"mimeType", "text/plain"},
                {"language", std::move(*language)},
                {"content", std::move(*content)}};
  }

  // Read before the kind is chosen, so an unreadable file fails the same whatever its extension.
  auto bytes = platform::read_file_bytes(path, kFilePreviewLimitBytes);
  if (!bytes) return tl::unexpected(bytes.error());
  if (bytes->size() > kFilePreviewLimitBytes)
    return unsupported_preview_payload(file_name, "File is too large to preview");
  const auto extension = preview_extension(path);
  // Points into the constexpr table, which outlives the call. It stays null for an unlisted
  // extension as well as for a name without one, such as "README".
  const OtherKind* kind = nullptr;
  if (extension)
    for (const auto& row : kOtherKinds)
      if (row.extension == *extension) kind = &row;
  if (kind == nullptr) return unsupported_preview_payload(file_name, std::string(kNoInlinePreviewReason));
  // Images are binary and go out as base64, which makes 4 characters of 3 bytes: a file at the 16
  // MiB limit becomes about 22.4 million characters of JSON text.
  if (kind->kind == "image") {
    std::string data_url = "data:" + std::string(kind->mime) + ";base64," + base64_encode(*bytes);
    return json{{"kind", "image"},
                {"fileName", file_name},
                {"mimeType", kind->mime},
                {"dataUrl", std::move(data_url)}};
  }
  auto content = utf8_text(std::move(*bytes));
  if (!content) return tl::unexpected(content.error());
  return json{{"kind", kind->kind},
              {"fileName", file_name},
              {"mimeType", kind->mime},
              {"content", std::move(*content)}};
}

// Everything that can fail runs before the registration, so a failed call leaves no capability
// behind for a page that cannot be answered.
Result<json> build_html_preview(PreviewCapabilityRegistry& registry, const fs::path& path) {
  const std::string file_name = file_name_or_unknown(path);
  auto checked = check_file(path, file_name);
  if (checked.answer) return std::move(*checked.answer);

  auto resolved = resolve_preview_file(path);
  if (!resolved) return tl::unexpected(resolved.error());
  const fs::path parent = resolved->parent_path();
  // A bare name has an empty parent and the root is its own parent; neither yields a folder to
  // register.
  if (parent.empty() || parent == *resolved)
    return tl::unexpected(Error("Preview entry has no parent directory"));
  std::error_code ec;
  fs::path folder = fs::canonical(parent, ec);
  if (ec) return tl::unexpected(Error("Cannot resolve preview directory: " + os_text(ec.value())));
  // The URL must name the file inside the registered folder, so the name comes from the resolved
  // path, while "fileName" keeps the name that was asked for. For the same reason a name that is
  // not UTF-8 is an error here and does not become "unknown".
  auto entry_name = utf8_file_name(*resolved);
  if (!entry_name) return tl::unexpected(Error("Preview entry name is not valid UTF-8"));

  auto token = register_preview_capability(
      registry, PreviewCapabilityTarget{PreviewCapabilityTarget::Directory{std::move(folder)}});
  if (!token) return tl::unexpected(token.error());
  return json{{"kind", "html"},
              {"fileName", file_name},
              {"mimeType", "text/html"},
              {"url", preview_capability_url(*token, *entry_name)}};
}

}  // namespace tarvo::documents
