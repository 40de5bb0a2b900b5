/*
 * Turns a local file into a browser download in two stages. The reader opens the path, checks and
 * reads through that one descriptor, and picks a save name; the response builder then moves the
 * bytes into a CORS answer and fits the name into a header. System failures and refusals come back
 * as ApiError values. Two small name helpers stand apart from that path.
 */
#include "web_api/http/web_download.h"

#include "common/file_name.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unicode.h"
#include "platform/files.h"

namespace tarvo::web_api {

namespace {

std::string last_component(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Closes the descriptor on each early return; io_failure(errno) takes its argument before this
// destructor runs, so close() cannot overwrite the code.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ApiError io_failure(int code) { return api_error_from_io(platform::os_error(code)); }

}  // namespace

// "docs\\a.txt " gives "a.txt", while "docs/" leaves an empty component and gives none, which
// sends the reader to the path's own name.
std::optional<std::string> download_file_name(std::string_view name) {
  std::string component = last_component(name);
  if (!unicode::is_valid_utf8(component)) return std::nullopt;
  std::string trimmed(unicode::trim(component));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  for (auto& c : trimmed)
    if (c == '\r' || c == '\n') c = '_';
  return trimmed;
}

ApiResult<WebDownloadFile> read_web_download_file(const std::filesystem::path& path,
                                                  const std::optional<std::string>& requested_name,
                                                  std::uint64_t limit) {
  Fd file;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before the regular-file
  // check could refuse it.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) {
    // A folder opens read-only on POSIX; anything else that cannot be opened is the system's error.
    return tl::unexpected(io_failure(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return tl::unexpected(io_failure(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(ApiError::unprocessable("下载目标不是常规文件"));
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return tl::unexpected(ApiError::unprocessable("文件超过 Web 下载上限（" + std::to_string(limit / (1024 * 1024)) +
                                                  " MB）"));
  // The flag was only needed for the open, so it is cleared before reading; a failure here is
  // ignored.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  WebDownloadFile out;
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Never past the size checked above, even when the file grows meanwhile.
  while (got < out.bytes.size()) {
    ssize_t n = ::read(file.fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(io_failure(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank during the read ends early, so the unread zero-filled tail is cut off.
  out.bytes.resize(got);

  std::optional<std::string> name;
  if (requested_name) name = download_file_name(*requested_name);
  if (!name) {
    auto own = path.filename().string();
    name = unicode::is_valid_utf8(own) && !own.empty() ? own : std::string("download");
  }
  out.file_name = std::move(*name);
  return out;
}

net::ServerResponse file_download_response(const WebServerState& state, const net::HttpHeaders& request_headers,
                                           WebDownloadFile file) {
  auto r = cors_response(state, request_headers, std::move(file.bytes));
  r.headers.set("content-type", "application/octet-stream");
  std::string name = file.file_name;
  // Either character would end or escape the quoted filename value: a"b.txt is sent as a_b.txt.
  for (auto& c : name)
    if (c == '\\' || c == '"') c = '_';
  std::string value = "attachment; filename=\"" + name + "\"";
  bool valid = true;
  // The unsigned type matters: as negative chars, UTF-8 bytes would compare below 0x20 and drop
  // the header for non-ASCII names.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) valid = false;
  if (valid) r.headers.set("content-disposition", value);
  return with_request_id(std::move(r), request_id_from_headers(request_headers));
}

std::string sanitize_file_name(std::string_view name) { return tarvo::sanitize_file_name(name); }

std::string attachment_file_extension(const std::filesystem::path& path) {
  const std::string component = path.filename().string();
  auto dot = component.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives "bin", "a.tar.GZ" gives
  // "gz".
  if (dot == std::string::npos || dot == 0 || component == "..") return "bin";
  std::string ext = component.substr(dot + 1);
  if (!unicode::is_valid_utf8(ext)) return "bin";
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace tarvo::web_api
