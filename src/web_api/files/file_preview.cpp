#include "web_api/files/file_preview.h"

#include <sys/stat.h>

#include <map>
#include <string>

#include "common/async/run_blocking.h"
#include "common/unicode.h"

namespace tarvo::web_api {

namespace {

struct Kind {
  const char* kind;
  const char* mime;
};

Kind kind_of(const std::string& extension) {
  static const std::map<std::string, Kind> kinds = {
      {"htm", {"html", "text/html"}},        {"html", {"html", "text/html"}},
      {"md", {"markdown", "text/markdown"}}, {"markdown", {"markdown", "text/markdown"}},
      {"png", {"image", "image/png"}},       {"jpg", {"image", "image/jpeg"}},
      {"jpeg", {"image", "image/jpeg"}},     {"gif", {"image", "image/gif"}},
      {"webp", {"image", "image/webp"}},     {"svg", {"image", "image/svg+xml"}},
      {"pdf", {"pdf", "application/pdf"}},
      {"docx", {"document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {"pptx", {"document", "application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
      {"xlsx", {"document", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
  };
  auto found = kinds.find(extension);
  return found == kinds.end() ? Kind{"text", "text/plain"} : found->second;
}

ApiResult<nlohmann::json> describe(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return tl::unexpected(unprocessable_error("Not a regular file"));
  std::string extension = path.extension().string();
  if (!extension.empty()) extension = unicode::to_lower(extension.substr(1));
  const Kind kind = kind_of(extension);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (std::string_view(kind.kind) == "html" && size > kHtmlPreviewLimitBytes)
    return tl::unexpected(unprocessable_error("File is too large to preview"));
  return nlohmann::json{{"fileName", unicode::to_valid_utf8_lossy(path.filename().string())},
                        {"kind", kind.kind},
                        {"mimeType", kind.mime},
                        {"size", size}};
}

}  // namespace

async::Task<ApiResult<nlohmann::json>> build_file_preview(std::shared_ptr<WebApiState>, std::filesystem::path path) {
  auto work = [path] { return describe(path); };
  auto described = co_await async::run_blocking(std::move(work));
  if (!described) co_return tl::unexpected(api_error_from_join(described.error()));
  co_return std::move(*described);
}

}  // namespace tarvo::web_api
