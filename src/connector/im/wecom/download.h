#pragma once
// WeCom attachment downloads: the reference the parser packs ("wecom://" address "@" key, split at the
// last "@" since an address may hold one), the body fetched by its own client, deciphered with AES-256-CBC
// (the key's first 16 bytes as the IV, the platform's 32-byte padding block), and stored under its
// content's SHA-256 through a temporary file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::connector::im::wecom {

struct WecomDownloadedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<std::string> mime_type;
};

// The plaintext of a body under the Base64 key (its "=" padding may be missing): the texts of the page.
Result<std::string> decrypt_wecom_media(std::string_view key_text, std::string_view body);

// `extension`: the caller's lower-cased extension of the attachment's name.
async::Task<Result<WecomDownloadedFile>> download_wecom_attachment(std::string reference,
                                                                   std::filesystem::path folder,
                                                                   std::string extension);

}  // namespace tarvo::connector::im::wecom
