#pragma once
// POST /api/file with an application/octet-stream body: one piece of a file the browser sends (picked,
// dropped or pasted). A browser never learns a file's path on disk, while a run's attachments are local
// paths: the pieces are appended to a file of the data home's "uploads" folder, and the last piece answers
// its absolute path, which the page then attaches like any other local file. A JSON body keeps the route's
// download.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "net/http_server.h"

namespace tarvo::web_api {

struct WebServerState;

// A piece's place, from the query: upload (32 lower-case hex digits the page chose), name (the file's
// name), offset (the bytes already sent) and last ("1" on the final piece).
struct UploadPiece {
  std::string upload_id;
  std::string file_name;
  std::uint64_t offset = 0;
  bool last = false;
};

// The largest file an upload may make.
inline constexpr std::uint64_t kMaxUploadBytes = 200ull * 1024 * 1024;

bool is_upload_request(const net::ServerRequest& request);
// The query read, or the refusal's text.
tl::expected<UploadPiece, std::string> read_upload_piece(std::string_view query);
// The name the file is kept under: the last component of what the browser sent, with control characters
// and the characters no file name may hold replaced; none when nothing usable is left.
std::optional<std::string> upload_file_name(std::string_view name);

struct UploadProgress {
  std::uint64_t size = 0;
  // The finished file, after the last piece.
  std::optional<std::filesystem::path> path;
};
// Appends `bytes` at the piece's offset to the upload under `uploads_root`; blocking. A piece out of
// order, one past the size limit or a write that fails is refused with the user's text.
tl::expected<UploadProgress, std::string> store_upload_piece(const std::filesystem::path& uploads_root,
                                                              const UploadPiece& piece, std::string_view bytes);

async::Task<net::ServerResponse> post_file_upload(std::shared_ptr<WebServerState> state, net::ServerRequest request);

}  // namespace tarvo::web_api
