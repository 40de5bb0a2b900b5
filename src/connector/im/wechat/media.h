#pragma once
// WeChat CDN attachments: the download reference the long poll packs ("wechat://" key "@" address), the
// AES-128 key it carries, and the download itself, which deciphers (ECB, strict PKCS#7) and hashes the body
// while it streams into a temporary file of the download folder, then names the file by its content. The
// key text is never written into an error or a log line.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::connector::im::wechat {

using AesKey128 = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kWechatDownloadScheme = "wechat://";

// 32 hexadecimal characters, high nibble first: "hex16 expects 32 chars, got N", "non-hex char: 'x'".
Result<AesKey128> decode_hex16(std::string_view text);

struct WechatDownloadReference {
  std::string key_text;
  std::string url;
  bool operator==(const WechatDownloadReference&) const = default;
};
// Split at the first "@" after the scheme; the address may hold further "@".
Result<WechatDownloadReference> parse_wechat_download_reference(std::string_view reference);
// Standard padded Base64 of the 16 raw bytes or of their 32-character hex form.
Result<AesKey128> decode_wechat_aes_key(std::string_view key_text);

// AES-128-ECB over a stream of pieces: update() hands back every whole block it may release (the last one
// is held back for the padding check), finish() the rest without its padding, or "UnpadError".
class EcbDecryptor {
 public:
  explicit EcbDecryptor(const AesKey128& key);
  ~EcbDecryptor();
  EcbDecryptor(const EcbDecryptor&) = delete;
  EcbDecryptor& operator=(const EcbDecryptor&) = delete;
  Result<std::string> update(std::string_view cipher);
  Result<std::string> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
// The whole body at once (tests and small bodies).
Result<std::string> decrypt_wechat_media(const AesKey128& key, std::string_view cipher);

struct WechatMediaFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<std::string> mime_type;
};

// Fetches, deciphers and stores one attachment under `folder` as <sha256 of the plaintext>.<extension>
// (the caller's lower-cased extension of the attachment's name); an existing file of that name is kept. A
// failure leaves no temporary file behind.
async::Task<Result<WechatMediaFile>> download_wechat_media(std::filesystem::path folder,
                                                           std::string reference, std::string extension);

}  // namespace tarvo::connector::im::wechat
