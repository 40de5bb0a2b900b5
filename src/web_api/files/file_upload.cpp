/*
 * Receives a file in pieces and puts it together on disk under the data folder's uploads
 * directory. post_file_upload checks the request, read_upload_piece turns its query into an
 * UploadPiece, and store_upload_piece appends the body to a ".part" file on the blocking pool. The
 * piece marked as last renames that file to its final name, and only then does the answer hold a
 * path. No upload state is kept in memory: the size of the ".part" file tells which offset is due
 * next.
 */
#include "web_api/files/file_upload.h"

#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/percent_coding.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "web_api/api_core.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::web_api::files";
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::string_view kPartSuffix = ".part";

// Exactly 32 lower-case hex digits. The id becomes a folder name under uploads, and this form
// leaves no room for separators or dots; upper-case digits are refused too.
bool is_hex_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Nineteen digits are the limit because the largest such number, 9999999999999999999, still fits
// in 64 bits, so the sum below cannot overflow. Signs, blanks and empty text give nullopt.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string content_type_of(const net::ServerRequest& request) {
  return request.headers.get("content-type").value_or("");
}

}  // namespace

// Compares without regard to ASCII case and allows parameters: "Application/Octet-Stream; x=1"
// counts as an upload, "application/octet-streams" does not. A missing header is read as empty
// text and does not count either.
bool is_upload_request(const net::ServerRequest& request) {
  const std::string raw = content_type_of(request);
  std::string type(unicode::trim(raw));
  for (auto& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return type == "application/octet-stream" || type.starts_with("application/octet-stream;");
}

// Reduces a client's file name to one that can stand as a single path segment, or gives nullopt if
// nothing usable is left. For example "C:\tmp\a?.txt" becomes "a_.txt", while "..." and "docs/"
// are refused.
std::optional<std::string> upload_file_name(std::string_view name) {
  std::string_view last = name;
  if (auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);
  std::string out;
  for (unsigned char c : last) {
    if (c < 0x20 || c == 0x7f || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
      out.push_back('_');
    else
      out.push_back(static_cast<char>(c));
  }
  out = std::string(unicode::trim(out));
  // Leading dots would hide the file or climb a folder; trailing dots and blanks Windows drops.
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.size() > kMaxNameBytes) {
    // Cut on a character boundary, keeping the extension when it is short.
    const auto dot = out.rfind('.');
    // The 16 bytes include the dot. For a 210-byte name ending in ".txt" the extension takes 4
    // bytes, so at most 196 bytes of the front are kept and the result stays within 200.
    std::string ext = dot != std::string::npos && out.size() - dot <= 16 ? out.substr(dot) : "";
    std::size_t keep = kMaxNameBytes - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out = out.substr(0, keep) + ext;
  }
  // A name ending in ".part" is refused because that suffix marks unfinished uploads in the same
  // folder. Tested last, since the trimming and cutting above can change how the name ends.
  if (out.empty() || out.ends_with(kPartSuffix)) return std::nullopt;
  return out;
}

tl::expected<UploadPiece, std::string> read_upload_piece(std::string_view query) {
  std::optional<std::string> id, name, offset, last;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Decoded before the key is looked at, so a broken escape refuses the request even under a key
    // that would be ignored. A key without "=" gets an empty value.
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                                {.plus_as_space = true, .bad_escape = PercentDecoding::BadEscape::refused});
    if (!value) return tl::unexpected<std::string>("上传参数无效");
    std::optional<std::string>* slot = key == "upload" ? &id : key == "name" ? &name : key == "offset" ? &offset
                                       : key == "last"  ? &last : nullptr;
    if (!slot) continue;
    // A repeated key is refused instead of letting one of the values win; unknown keys were
    // skipped above and may repeat.
    if (*slot) return tl::unexpected<std::string>("上传参数重复：" + std::string(key));
    *slot = std::move(*value);
  }
  if (!id || !is_hex_id(*id)) return tl::unexpected<std::string>("缺少或无效的上传编号");
  if (!name) return tl::unexpected<std::string>("缺少上传文件名");
  auto kept = upload_file_name(*name);
  if (!kept) return tl::unexpected<std::string>("上传文件名无效");
  auto at = offset ? decimal(*offset) : std::optional<std::uint64_t>();
  if (!at) return tl::unexpected<std::string>("缺少或无效的上传位置");
  // Only the exact value "1" marks the last piece; when the key is missing or has another value,
  // the upload stays open.
  return UploadPiece{*id, *kept, *at, last && *last == "1"};
}

tl::expected<UploadProgress, std::string> store_upload_piece(const fs::path& uploads_root, const UploadPiece& piece,
                                                              std::string_view bytes) {
  // Written as a subtraction so that a huge offset cannot wrap around: the first test guarantees
  // that the offset is within the limit, so the difference is never negative. A piece that ends
  // exactly at the limit is accepted.
  if (piece.offset > kMaxUploadBytes || bytes.size() > kMaxUploadBytes - piece.offset)
    return tl::unexpected<std::string>("文件太大，上传的文件不能超过 200 MB");
  const fs::path folder = uploads_root / piece.upload_id;
  const fs::path part = folder / (piece.file_name + std::string(kPartSuffix));
  const fs::path done = folder / piece.file_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected<std::string>("无法保存上传的文件：" + ec.message());
  // Pieces come in order, each from where the last one ended: a repeated or skipped piece is refused and
  // the page starts the upload again.
  std::uint64_t have = 0;
  std::error_code missing;
  if (fs::is_regular_file(part, missing)) {
    have = fs::file_size(part, ec);
    if (ec) return tl::unexpected<std::string>("无法保存上传的文件：" + ec.message());
  }
  if (fs::exists(done, missing)) return tl::unexpected<std::string>("这个上传已经完成，请重新上传");
  // With 500 bytes on disk only offset 500 is taken; 0 and 600 are both refused. The first piece
  // must have offset 0, as no ".part" file counts as 0 bytes.
  if (have != piece.offset) return tl::unexpected<std::string>("上传中断，请重新上传这个文件");
  {
    // The enclosing block closes the stream before the rename below. Append mode also creates the
    // file, so an empty file can be uploaded as one empty last piece.
    std::ofstream out(part, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      // After a failed write the file may hold part of the piece, and its size would no longer
      // match any offset the client knows. Removing it sets the expected offset back to 0.
      fs::remove(part, ec);
      return tl::unexpected<std::string>("无法保存上传的文件：写入失败");
    }
  }
  UploadProgress progress{piece.offset + bytes.size(), std::nullopt};
  if (piece.last) {
    // The final name appears only by this rename, so a file under that name holds the whole upload
    // and never a partly written one.
    fs::rename(part, done, ec);
    if (ec) return tl::unexpected<std::string>("无法保存上传的文件：" + ec.message());
    progress.path = done;
  }
  return progress;
}

async::Task<net::ServerResponse> post_file_upload(std::shared_ptr<WebServerState> state, net::ServerRequest request) {
  if (!is_trusted_origin(request.headers, *state))
    co_return error_message_response(403, *state, request.headers, "origin forbidden");
  if (request.body_too_large)
    co_return error_message_response(413, *state, request.headers, "上传的分块太大，请刷新页面后重试");
  if (!state->api) co_return error_message_response(422, *state, request.headers, "会话存储不可用");
  auto piece = read_upload_piece(request.query.value_or(""));
  if (!piece) co_return error_message_response(422, *state, request.headers, piece.error());
  const fs::path root = state_data_home(*state->api) / "uploads";
  // The body is moved into the job to spare a copy of the bytes, while the piece is copied because
  // the log line below still needs it.
  auto work = [root, p = *piece, bytes = std::move(request.body)] { return store_upload_piece(root, p, bytes); };
  auto stored = co_await async::run_blocking(std::move(work));
  if (!stored) co_return error_message_response(422, *state, request.headers, stored.error().message());
  if (!*stored) {
    TLOG_WARN(kTarget, "[web-api] upload refused: upload={} offset={}", piece->upload_id, piece->offset);
    co_return error_message_response(422, *state, request.headers, stored->error());
  }
  nlohmann::json answer{{"size", (*stored)->size}};
  // Present only after the last piece; until then the client gets just the size received so far.
  if ((*stored)->path) answer["path"] = (*stored)->path->string();
  co_return api_json_response(*state, request.headers, ApiResult<nlohmann::json>(std::move(answer)));
}

}  // namespace tarvo::web_api
