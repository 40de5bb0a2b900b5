/*
 * Turns a download reference into a plaintext file named by its hash. download_wechat_media parses
 * the reference and decodes the key before it sends a request, then passes each piece of the body
 * through EcbDecryptor, Sha256 and a temporary file. File work runs through run_blocking, and each
 * step is awaited before the next starts, which keeps the writes in order. The content name is
 * given only after finish() has accepted the padding, so a body that fails there never appears
 * under it.
 */
#include "connector/im/wechat/media.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/base64.h"
#include "common/digits.h"
#include "common/sha256.h"
#include "connector/im/shared/im_attachments.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "storage/fs_atomic.h"

namespace tarvo::connector::im::wechat {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnpadError = "UnpadError";

// The character as a character literal writes it.
std::string char_literal(char c) {
  // Without the cast a byte such as 0xe4 would be negative where char is signed and print as
  // ffffffe4 instead of e4.
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (byte < 0x20 || byte >= 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", byte);
    return buf;
  }
  return std::string("'") + c + "'";
}

// Ignores the result of fclose, which suits a file being thrown away. The success path releases
// the handle and closes it by hand, because there a failed close means lost data.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) (void)std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

Result<AesKey128> decode_hex16(std::string_view text) {
  if (text.size() != 32) return fail("hex16 expects 32 chars, got " + std::to_string(text.size()));
  AesKey128 key{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(text[2 * i]);
    if (hi < 0) return fail("non-hex char: " + char_literal(text[2 * i]));
    const int lo = hex_value(text[2 * i + 1]);
    if (lo < 0) return fail("non-hex char: " + char_literal(text[2 * i + 1]));
    // Two digits make one byte: "a1" gives 10 * 16 + 1 = 161.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

Result<WechatDownloadReference> parse_wechat_download_reference(std::string_view reference) {
  if (!reference.starts_with(kWechatDownloadScheme))
    return fail("not a wechat download code: " + std::string(reference));
  const std::string_view rest = reference.substr(kWechatDownloadScheme.size());
  // Base64 has no "@", so the first one must end the key. Either side may be empty here; an empty
  // key is refused later by decode_wechat_aes_key.
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return fail("missing @ separator in wechat download code");
  return WechatDownloadReference{std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
}

Result<AesKey128> decode_wechat_aes_key(std::string_view key_text) {
  auto bytes = base64_decode(key_text);
  if (!bytes) return fail("aes_key base64 decode failed");  // the decoder's text would quote the key
  // The decoded length picks the form: 24 Base64 characters carry the 16 raw bytes, 44 carry the
  // 32 hex digits.
  if (bytes->size() == 16) {
    AesKey128 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  if (bytes->size() == 32) {
    const std::string_view hex(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The error of decode_hex16 is dropped because it would quote a character of the key; the
    // message below gives only the length.
    if (auto key = decode_hex16(hex)) return *key;
  }
  return fail("aes_key must decode to 16 raw bytes or 32-char hex (got " + std::to_string(bytes->size()) +
              " bytes)");
}

// Owns the OpenSSL context and keeps its type out of the header. Once `failed` is set it stays
// set, so later calls return the error without touching the context.
struct EcbDecryptor::Ctx {
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  bool failed = false;
  ~Ctx() { EVP_CIPHER_CTX_free(evp); }
};

// A constructor has no Result to return, so a failed allocation or initialisation is remembered
// and reported by the first update() or finish().
EcbDecryptor::EcbDecryptor(const AesKey128& key) : ctx_(std::make_unique<Ctx>()) {
  // OpenSSL's own padding check is the strict one: n in 1..16 and every padding byte equal to n.
  if (!ctx_->evp || EVP_DecryptInit_ex(ctx_->evp, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1)
    ctx_->failed = true;
  else
    EVP_CIPHER_CTX_set_padding(ctx_->evp, 1);
}

// Defined here because destroying the unique_ptr needs the complete Ctx, which the header only
// declares.
EcbDecryptor::~EcbDecryptor() = default;

Result<std::string> EcbDecryptor::update(std::string_view cipher) {
  if (ctx_->failed) return fail(kUnpadError);
  // A piece can release more than it brings: after 32 bytes the second block is held back, and a
  // single further byte frees all 16 of it. The length is passed to OpenSSL as an int, so one
  // piece must fit in that.
  std::string out(cipher.size() + 16, '\0');
  int written = 0;
  if (EVP_DecryptUpdate(ctx_->evp, reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1) {
    ctx_->failed = true;
    return fail(kUnpadError);
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Call once, after the last piece. Twenty plaintext bytes arrive as 32: update() gives 16, and
// finish() gives 4 after dropping twelve padding bytes of value 12. An empty body, or one whose
// length is not a multiple of 16, fails like bad padding.
Result<std::string> EcbDecryptor::finish() {
  if (ctx_->failed) return fail(kUnpadError);
  std::string out(16, '\0');
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx_->evp, reinterpret_cast<unsigned char*>(out.data()), &written) != 1) {
    ctx_->failed = true;
    return fail(kUnpadError);
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<std::string> decrypt_wechat_media(const AesKey128& key, std::string_view cipher) {
  EcbDecryptor decryptor(key);
  auto body = decryptor.update(cipher);
  if (!body) return fail(body.error());
  auto tail = decryptor.finish();
  if (!tail) return fail(tail.error());
  return *body + *tail;
}

// The parameters are values because the coroutine suspends and may outlive the caller's arguments.
async::Task<Result<WechatMediaFile>> download_wechat_media(fs::path folder, std::string reference,
                                                           std::string extension) {
  auto parsed = parse_wechat_download_reference(reference);
  if (!parsed) co_return fail(parsed.error());
  auto key = decode_wechat_aes_key(parsed->key_text);
  if (!key) co_return fail(key.error());

  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(60);
  options.user_agent = {};
  options.stream_buffer_bytes = 256 * 1024;  // what one step holds: a piece, its plaintext, one write
  auto client = net::HttpClient::build(std::move(options));
  if (!client) co_return fail(Error("build http client", client.error()));
  auto request = net::HttpRequest::get(parsed->url);
  auto stream = co_await net::async_open_stream(*client, std::move(request));
  if (!stream) co_return fail(Error("wechat CDN http get failed url=" + parsed->url, stream.error()));
  // Checked before a file is made, so the body of an error response is never deciphered or stored.
  if (!stream->head().is_success())
    co_return fail("wechat CDN download failed: status=" + stream->head().status_text());

  // The body is deciphered, hashed and written piece by piece, so no attachment is ever held whole.
  // The shared writer's temporary name (the file's own is known once its bytes are hashed), its folder noted
  // for the start-up sweep before the file is made.
  const fs::path temporary = storage::atomic_temporary_name(folder / "download");
  auto open = [folder, temporary]() -> Result<std::FILE*> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error("create dest dir " + folder.string(), Error::os(ec.message(), ec.value())));
    storage::note_temporary_folder(folder);
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) return fail("write file: " + errno_text(errno));
    return file;
  };
  auto opened = co_await async::run_blocking(std::move(open));
  if (!opened) co_return fail(opened.error());
  // The steps below each keep a copy of the handle, which a bare unique_ptr would not allow. The
  // last copy to go closes the file if nothing has done so before.
  auto file = std::make_shared<FilePtr>(*opened);
  auto discard = [file, temporary] {
    // Closed before the removal, since some systems refuse to delete an open file.
    file->reset();
    std::error_code ec;
    fs::remove(temporary, ec);  // best effort: the failure reported is the one that came first
    return true;
  };
  auto write = [file](std::string bytes) -> Status {
    // update() may release nothing, for instance when the first piece has 16 bytes or fewer.
    if (bytes.empty()) return {};
    if (std::fwrite(bytes.data(), 1, bytes.size(), file->get()) != bytes.size())
      return fail("write file: " + errno_text(errno));
    return {};
  };

  EcbDecryptor decryptor(*key);
  Sha256 hash;
  std::uint64_t size = 0;
  std::optional<Error> failure;
  for (;;) {
    auto chunk = co_await net::async_next_chunk(*stream);
    if (!chunk) {
      failure = Error("read CDN body", chunk.error());
      break;
    }
    // An empty optional marks the end of the body. That round calls finish() instead, and the
    // held-back last block is hashed and written like any other piece before the loop ends.
    const bool last = !*chunk;
    auto plain = last ? decryptor.finish() : decryptor.update(**chunk);
    if (!plain) {
      failure = Error("ecb decrypt failed: " + plain.error().message());
      break;
    }
    // Hash and size are taken from the plaintext, and must be taken before the move below empties
    // it.
    hash.update(*plain);
    size += plain->size();
    auto step = [write, bytes = std::move(*plain)]() mutable { return write(std::move(bytes)); };
    Status wrote = co_await async::run_blocking(std::move(step));
    if (!wrote) {
      failure = wrote.error();
      break;
    }
    if (last) break;
  }
  // Failures inside the loop meet here, so the temporary file is closed and removed before the
  // caller sees the error.
  if (failure) {
    (void)co_await async::run_blocking(std::move(discard));
    co_return fail(std::move(*failure));
  }

  const fs::path stored = folder / (hash.finish_hex() + "." + extension);
  auto settle = [file, temporary, stored]() -> Status {
    // Flushing shows a failed write while the file is still open. Its errno is saved at once
    // because fclose may overwrite it, and release() keeps FileCloser from closing the file a
    // second time.
    const bool flushed = std::fflush(file->get()) == 0;
    const int flush_errno = errno;
    const bool closed = std::fclose(file->release()) == 0;
    std::error_code ec;
    if (!flushed || !closed) {
      fs::remove(temporary, ec);
      return fail("write file: " + errno_text(flushed ? errno : flush_errno));
    }
    return shared::settle_downloaded_file(temporary, stored);
  };
  Status settled = co_await async::run_blocking(std::move(settle));
  if (!settled) co_return fail(settled.error());
  // `size` counts plaintext, so it is 1 to 16 bytes less than what was transferred.
  co_return WechatMediaFile{stored, size, shared::download_mime_type(extension)};
}

}  // namespace tarvo::connector::im::wechat
