#pragma once
// Download answers: a local file read whole under a size cap, the name the browser saves it under, and
// the attachment answer with CORS headers and the echoed request id. Also the two file-name helpers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

inline constexpr std::uint64_t kWebDownloadLimitBytes = 536'870'912;  // 512 MiB

struct WebDownloadFile {
  std::string file_name;
  std::string bytes;
};

// Opens the file once and checks, on that open file, that it is a regular file within the cap before
// reading it, so a file swapped after the check is never read past the cap. Blocking.
ApiResult<WebDownloadFile> read_web_download_file(const std::filesystem::path& path,
                                                  const std::optional<std::string>& requested_name,
                                                  std::uint64_t limit = kWebDownloadLimitBytes);

// The last component of `name` ("/" and "\" both separate), trimmed; none for "", "." and ".."; carriage
// returns and line feeds become "_".
std::optional<std::string> download_file_name(std::string_view name);

// 200 with the bytes, application/octet-stream, `attachment; filename="..."` (left out when the name cannot
// be a header value), the request id.
net::ServerResponse file_download_response(const WebServerState& state, const net::HttpHeaders& request_headers,
                                           WebDownloadFile file);

// Control characters and < > : " / \ | ? * become "_", trailing dots and blanks go; "_" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// The lower-cased extension of the path's last component, or "bin".
std::string attachment_file_extension(const std::filesystem::path& path);

}  // namespace tarvo::web_api
