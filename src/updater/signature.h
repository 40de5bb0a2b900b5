#pragma once
// Package signatures: the minisign format over Ed25519. The public key is one line of base64 encoding the
// two-line key text (a comment, then base64 of "Ed", the 8-byte key id and the 32-byte key); the signature
// text decodes the same way to the signature file (a comment, base64 of the algorithm, key id and 64-byte
// signature, then optionally the trusted comment and its global signature). "ED" signs the BLAKE2b-512
// digest of the package, "Ed" the package itself. Verified with OpenSSL.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configured key line: exactly 152 base64 characters.
Result<PublicKey> decode_public_key(std::string_view key_line);

// Success when `signature_text` (as the manifest gives it) signs `bytes` with `key_line`.
Status verify_package_signature(std::string_view bytes, std::string_view signature_text,
                                std::string_view key_line);

// The build's key line, from the CMake cache value TARVO_UPDATER_PUBLIC_KEY; empty when none is set.
std::string_view configured_public_key();

}  // namespace tarvo::updater
