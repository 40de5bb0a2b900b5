/*
 * Turns the reference packed by the parser into a deciphered file on disk. The coroutine splits
 * the reference, fetches the body with a client built for that one request, and hands key and body
 * to the decryption. The plaintext is held whole in memory, hashed for its file name, and written
 * by a job passed to the blocking runner. A failure at any step ends the download with an error,
 * and nothing is stored unless deciphering succeeded.
 */
#include "connector/im/wecom/download.h"

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/base64.h"
#include "common/sha256.h"
#include "connector/im/shared/im_attachments.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "storage/fs_atomic.h"

namespace tarvo::connector::im::wecom {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kScheme = "wecom://";

// Frees the context on each return path of the decryption. Keep it local and uncopied, since a
// copy would free the same context again.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Writes through the shared writer's temporary name and a rename; an existing file of the name is kept.
// Blocking.
Status store_plaintext(const fs::path& folder, const fs::path& stored, const std::string& plain) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error("create dest dir " + folder.string(), Error::os(ec.message(), ec.value())));
  // A failed existence check also reads as false here, so the write below then goes ahead.
  if (fs::exists(stored, ec)) return {};  // the same content came before
  const fs::path temporary = storage::atomic_temporary_path(stored);
  {
    // The block closes the stream before the temporary file is settled under its final name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    out.flush();
    if (!out) {
      // The error text is taken first because closing and removing the file can change errno.
      const std::string text = std::error_code(errno, std::generic_category()).message();
      out.close();
      fs::remove(temporary, ec);
      return fail("write file: " + text);
    }
  }
  return shared::settle_downloaded_file(temporary, stored);
}

}  // namespace

Result<std::string> decrypt_wecom_media(std::string_view key_text, std::string_view body) {
  // Stripping and refilling accepts a key with or without its padding: 43 characters get one "="
  // and become 44, the length that decodes to 32 bytes.
  std::string padded(key_text);
  while (!padded.empty() && padded.back() == '=') padded.pop_back();
  while (padded.size() % 4 != 0) padded += '=';
  auto key = base64_decode(padded);
  if (!key) return fail(Error("aeskey base64 decode", Error("invalid base64")));  // never the key itself
  // OpenSSL receives only a pointer and reads 32 key bytes from it, so the length has to be proved
  // before the init call.
  if (key->size() != 32) return fail("aeskey must decode to 32 bytes, got " + std::to_string(key->size()));
  CipherCtx cipher;
  if (!cipher.ctx ||
      EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, key->data(), key->data()) != 1)
    return fail("init cbc");
  EVP_CIPHER_CTX_set_padding(cipher.ctx, 0);  // the peer pads to 32 bytes, which the library cannot check
  // Without this check a trailing partial block would be held back by the library and lost, since
  // no final call follows: 40 bytes would yield only 32.
  if (body.size() % 16 != 0) return fail("decrypt failed: UnpadError");
  std::string plain(body.size(), '\0');
  int written = 0;
  if (EVP_DecryptUpdate(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1)
    return fail("decrypt failed: UnpadError");
  plain.resize(static_cast<std::size_t>(written));
  if (plain.empty()) return fail("empty plaintext after decrypt");
  // The last byte tells how many bytes to drop: 64 bytes ending in 5 leave 59. Zero, more than 32,
  // or more than the plaintext holds is refused, which also keeps the subtraction below from
  // wrapping.
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > 32 || pad > plain.size())
    return fail("invalid pkcs7 pad length: " + std::to_string(pad) +
                " (data_len=" + std::to_string(plain.size()) + ")");
  plain.resize(plain.size() - pad);
  return plain;
}

async::Task<Result<WecomDownloadedFile>> download_wecom_attachment(std::string reference, fs::path folder,
                                                                   std::string extension) {
  if (reference.size() < kScheme.size() || !reference.starts_with(kScheme))
    co_return fail("not a wecom download code: " + reference);
  const std::string rest = reference.substr(kScheme.size());
  const auto at = rest.rfind('@');
  if (at == std::string::npos) co_return fail("missing @ separator in wecom download code");
  const std::string url = rest.substr(0, at);
  const std::string key_text = rest.substr(at + 1);

  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  auto client = net::HttpClient::build(std::move(options));
  if (!client) co_return fail(Error("build http client", client.error()));
  auto request = net::HttpRequest::get(url);
  auto response = co_await net::async_send(*client, std::move(request));
  if (!response) {
    if (response.error().is_body()) co_return fail(Error("read body", response.error()));
    co_return fail(Error("http get", response.error()));
  }
  // Checked before deciphering, so that an error page is reported by its status and not as a
  // padding failure.
  if (!response->is_success()) co_return fail("download failed: status=" + response->status_text());
  auto plain = decrypt_wecom_media(key_text, response->body);
  if (!plain) co_return fail(plain.error());
  // Equal content with an equal extension gets the same path, which lets the store step skip a
  // repeated download.
  const fs::path stored = folder / (sha256_hex(*plain) + "." + extension);
  // The job owns copies of the paths and bytes, so it does not depend on this coroutine's locals,
  // and the plaintext is still there for the size returned below.
  auto store = [folder, stored, bytes = *plain] { return store_plaintext(folder, stored, bytes); };
  Status saved = co_await async::run_blocking(std::move(store));
  if (!saved) co_return fail(saved.error());
  co_return WecomDownloadedFile{stored, plain->size(), shared::download_mime_type(extension)};
}

}  // namespace tarvo::connector::im::wecom
