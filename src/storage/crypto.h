#pragma once
// The master key that encrypts every stored secret, and the stored form of an encrypted value:
// hex(12-byte nonce) + ":" + hex(AES-256-GCM ciphertext followed by its 16-byte tag), no associated data.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::storage {

inline constexpr std::string_view kCryptoLogTarget = "app_lib::storage::crypto";
inline constexpr std::string_view kMasterKeyFileName = "master.key";

// The loaded key. Immutable, shared read-only between threads.
class SecureStorage {
 public:
  explicit SecureStorage(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  ~SecureStorage();
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;

  const std::array<std::uint8_t, 32>& key() const { return key_; }

 private:
  std::array<std::uint8_t, 32> key_;
};

// Loads `master.key` from `key_folder` (created with mode 0700 when missing). A missing file or one whose
// content is not 32 bytes of hex gets a new key; a file that exists but cannot be read is an error and is
// left alone, so a transient failure never destroys the secrets encrypted under it. A new key file is
// created exclusively (mode 0600); when another process made one first, that one is read.
Result<std::shared_ptr<const SecureStorage>> load_master_key(const std::filesystem::path& key_folder);

// Whether a sealed or opened plaintext is held as a secret from then on (masked by value in every text), or
// the caller holds what is secret of it: a store that seals every value of a list (a server's environment)
// would otherwise blank its ordinary values everywhere.
enum class HoldPlaintext { kHeld, kCallerJudges };

// The plaintext must be UTF-8 ("Plaintext is not valid UTF-8"), as decrypt_string gives back only text.
Result<std::string> encrypt_string(const SecureStorage& storage, std::string_view plaintext,
                                   HoldPlaintext hold = HoldPlaintext::kHeld);
Result<std::string> decrypt_string(const SecureStorage& storage, std::string_view encrypted,
                                   HoldPlaintext hold = HoldPlaintext::kHeld);

// Never fails: "" for "", a value without ":" unchanged, a value that does not decrypt "" with a warning.
std::string decrypt_setting_value(const SecureStorage& storage, std::string_view value);

std::string hex_encode(std::string_view bytes);
std::string hex_encode(const std::uint8_t* bytes, std::size_t size);
Result<std::string> hex_decode(std::string_view text);

}  // namespace tarvo::storage
