/*
 * Keeps one 32-byte master key on disk as hex and uses it to seal and open stored strings with
 * AES-256-GCM. Loading runs under an exclusive lock on the key folder: the key file is read and
 * judged missing, valid or invalid, and that state decides whether its key is used, a new file is
 * created or the content is replaced. The resulting SecureStorage is then passed to the encrypt
 * and decrypt functions, which share no other state of their own. Buffers that held key bytes are
 * wiped once the key has been copied or written.
 */
#include "storage/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/digits.h"
#include "common/path_text.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "logging/secret_values.h"
#include "platform/files.h"
#include "platform/random.h"
#include "storage/text_io.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

// The key length AES-256 takes; in the key file it is written as 64 hex digits.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr platform::FileAttributes kKeyFolderMode = 0700;
constexpr platform::FileAttributes kKeyFileMode = 0600;

// Takes the oldest error queued on this thread and drops the rest, so a later failure doesn't
// report a stale cause. The fallback is used when OpenSSL queued nothing. A message longer than
// the buffer is cut but still terminated.
std::string openssl_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Frees the context on every return path. The context is null when allocation failed, so callers
// test it before use; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Missing leads to an exclusive create, Invalid to a replacement through a temporary file.
enum class KeyFileState { Missing, Valid, Invalid };

// The key holds real bytes only when the state is Valid; otherwise it stays all zero and must not
// be used.
struct KeyRead {
  KeyFileState state = KeyFileState::Missing;
  std::array<std::uint8_t, kKeyBytes> key{};
};

// Missing, valid or invalid content; an I/O failure of an existing file is an error.
Result<KeyRead> read_key_file(const fs::path& file) {
  std::error_code ec;
  // Links are not followed here, so a link whose target is gone still counts as present and is not
  // taken for a missing key.
  auto status = fs::symlink_status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // Only a plain "not found" means Missing. Any other failure, such as denied access, is an
    // error, because treating it as Missing would lead the caller to make a new key.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(platform::os_error(ec.value()).context("Failed to read master key from " + file.string()));
    return KeyRead{};
  }
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(bytes.error().context("Failed to read master key from " + file.string()));
  KeyRead out;
  // The content was readable, so from here each early return says Invalid rather than giving an
  // error, and load_master_key will replace the file.
  out.state = KeyFileState::Invalid;
  if (!unicode::is_valid_utf8(*bytes)) return out;
  // Trimming lets a key file that ends in a newline pass. The decoded size is then checked: 64
  // digits give 32 bytes and are accepted, 62 give 31 and are refused.
  auto decoded = hex_decode(unicode::trim(*bytes));
  if (!decoded || decoded->size() != kKeyBytes) return out;
  std::copy(decoded->begin(), decoded->end(), out.key.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  out.state = KeyFileState::Valid;
  return out;
}

// The mode is narrowed before the content goes in, so the key never stands in a file with wider
// access. The sync comes last, so success means the bytes were flushed.
Status write_key_to(platform::File& out, const std::string& hex) {
  if (auto st = out.set_attributes(kKeyFileMode); !st) return st;
  if (auto st = out.write_all(hex); !st) return st;
  return out.sync();
}

std::array<std::uint8_t, kKeyBytes> fresh_key() {
  std::array<std::uint8_t, kKeyBytes> key{};
  platform::random_bytes(key);
  return key;
}

// Creates the key file only when none exists. False when another process created one first.
Result<bool> create_key_file(const fs::path& file, const std::array<std::uint8_t, kKeyBytes>& key) {
  auto out = platform::File::create_new(file);
  if (!out) {
    // Losing the race is not a failure: false tells load_master_key to go round again and read the
    // winner's key.
    if (out.error().os_code() == EEXIST) return false;
    return fail(out.error().context("Failed to write master key to " + file.string()));
  }
  std::string hex = hex_encode(key.data(), key.size());
  auto st = write_key_to(*out, hex);
  // The hex text is as secret as the key, so it is wiped whether or not the write succeeded.
  OPENSSL_cleanse(hex.data(), hex.size());
  out->close();
  if (!st) {
    // A partly written file would be read as Invalid at the next load, so it is removed. A failed
    // removal is ignored in favour of the write error, which is the real cause.
    std::error_code ec;
    fs::remove(file, ec);
    return fail(st.error().context("Failed to write master key to " + file.string()));
  }
  return true;
}

// Replaces a file whose content is not a key: the new key appears whole or not at all.
Status replace_key_file(const fs::path& file, const std::array<std::uint8_t, kKeyBytes>& key) {
  // The temporary file is a sibling, "master.key.tmp" for "master.key", which keeps the swap
  // inside one folder. A leftover from an interrupted run is truncated and reused.
  fs::path tmp = file;
  tmp += ".tmp";
  auto out = platform::File::create_truncate(tmp);
  if (!out) return fail(out.error().context("Failed to write master key to " + file.string()));
  std::string hex = hex_encode(key.data(), key.size());
  auto st = write_key_to(*out, hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  out->close();
  // The swap happens only after a complete, synced write; until then the old file stays as it was.
  if (st) st = platform::replace_file(tmp, file);
  if (!st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(st.error().context("Failed to write master key to " + file.string()));
  }
  return {};
}

}  // namespace

SecureStorage::~SecureStorage() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Writes the high half of each byte first, in lowercase: 0xAF gives "af". The output is exactly
// twice the input size, and zero bytes give "".
std::string hex_encode(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The inverse of hex_encode: "4f" gives 4 << 4 | 15 = 79. Empty text decodes to an empty string
// without error, so callers that need a length check it themselves.
Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Hex string has odd length");
  std::string out;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    // The position counts characters, not bytes, and names the first digit of the pair: "00zz"
    // fails at position 2.
    if (hi < 0 || lo < 0) return fail(fmt::format("Invalid hex byte at position {}", i));
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

Result<std::shared_ptr<const SecureStorage>> load_master_key(const fs::path& key_folder) {
  std::error_code ec;
  fs::create_directories(key_folder, ec);
  // The folder must really be a directory. When creation reports no error but the path is
  // something else, there is no system code to pass on, so ENOTDIR stands in as the cause.
  if (ec || !fs::is_directory(key_folder)) {
    Error cause = ec ? platform::os_error(ec.value()) : platform::os_error(ENOTDIR);
    return fail(cause.context("Failed to create key directory " + key_folder.string()));
  }
  (void)platform::set_file_attributes(key_folder, kKeyFolderMode);

  const fs::path file = key_folder / kMasterKeyFileName;
  // Two programs on one data home may start at once: one of them decides, the other reads its key.
  auto lock =
      platform::FileLock::acquire(key_folder / ".master.key.lock", platform::FileLock::Kind::Exclusive);
  // Without the lock two programs could each make a key and one would lose its encrypted values.
  if (!lock) return fail(lock.error().context("Failed to lock the master key folder " + key_folder.string()));

  // The second round exists for a create that lost to another process: the first round sees
  // Missing, the exclusive create answers false, and the second reads the file now there. If the
  // file has vanished and the create is lost again, the loop ends in the error below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = read_key_file(file);
    // A read error returns before any key is made, which leaves the existing file untouched.
    if (!read) return fail(read.error());
    if (read->state == KeyFileState::Valid) {
      TLOG_INFO(kCryptoLogTarget, "Loaded master key from {}", quoted_path(file));
      // SecureStorage keeps its own copy of the key and wipes it when destroyed, so the local copy
      // can be wiped at once.
      auto storage = std::make_shared<const SecureStorage>(read->key);
      OPENSSL_cleanse(read->key.data(), read->key.size());
      return storage;
    }
    auto key = fresh_key();
    if (read->state == KeyFileState::Invalid) {
      TLOG_WARN(kCryptoLogTarget, "Master key file corrupted, regenerating");
      if (auto st = replace_key_file(file, key); !st) return fail(st.error());
    } else {
      auto created = create_key_file(file, key);
      if (!created) return fail(created.error());
      if (!*created) continue;  // someone else's key is there now: read it
    }
    TLOG_INFO(kCryptoLogTarget, "Generated new master encryption key at {}", quoted_path(file));
    auto storage = std::make_shared<const SecureStorage>(key);
    OPENSSL_cleanse(key.data(), key.size());
    return storage;
  }
  return fail(
      Error("master key file keeps changing").context("Failed to write master key to " + file.string()));
}

Result<std::string> encrypt_string(const SecureStorage& storage, std::string_view plaintext, HoldPlaintext hold) {
  // Decryption answers text only, so bytes that are not UTF-8 would be stored and never read back.
  if (!unicode::is_valid_utf8(plaintext))
    return fail(Error("invalid utf-8 sequence").context("Plaintext is not valid UTF-8"));
  // A GCM nonce must not repeat under one key, so each call draws a new one. Sealing the same text
  // twice therefore gives different results, and stored values can't be compared to find equal
  // plaintexts.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  platform::random_bytes(nonce);
  CipherCtx c;
  std::string sealed;
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag follows it.
  // Five bytes of text give 21 sealed bytes, and the returned string has 24 + 1 + 42 = 67
  // characters.
  sealed.resize(plaintext.size() + kTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  static const unsigned char kEmpty = 0;
  // An empty view may carry a null pointer, so a real address is passed instead; with length 0
  // nothing is read from it.
  const auto* in = plaintext.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(plaintext.data());
  int len = 0, final_len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set. The tag can be fetched only after the final step. The chain stops at the first
  // call that fails.
  bool ok = c.ctx != nullptr &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, storage.key().data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(c.ctx, out, &len, in, static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, out + len, &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plaintext.size()) == 1;
  if (!ok) return fail("Encryption failed: " + openssl_error_text("cipher error"));
  // What is worth sealing is a secret: masked by value in every text from now on.
  if (hold == HoldPlaintext::kHeld) logging::redact::remember_secret(plaintext);
  return hex_encode(nonce.data(), nonce.size()) + ":" + hex_encode(sealed);
}

Result<std::string> decrypt_string(const SecureStorage& storage, std::string_view encrypted, HoldPlaintext hold) {
  auto colon = encrypted.find(':');
  if (colon == std::string_view::npos)
    return fail("Invalid encrypted format: expected 'nonce_hex:ciphertext_hex'");
  auto nonce = hex_decode(encrypted.substr(0, colon));
  if (!nonce) return fail(nonce.error().context("Failed to decode nonce"));
  if (nonce->size() != kNonceBytes)
    return fail(fmt::format("Invalid nonce length: expected 12 bytes, got {}", nonce->size()));
  auto sealed = hex_decode(encrypted.substr(colon + 1));
  if (!sealed) return fail(sealed.error().context("Failed to decode ciphertext"));
  if (sealed->size() < kTagBytes)
    return fail("Decryption failed: ciphertext shorter than the authentication tag");

  // The inverse of the layout in encrypt_string: 21 sealed bytes give a body of 5, and the tag
  // starts at offset 5. The size check above keeps this subtraction from wrapping; exactly 16
  // bytes is a sealed empty string.
  const std::size_t body = sealed->size() - kTagBytes;
  std::string plain;
  plain.resize(body + 1);  // never zero-sized, so the output pointer is always valid
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  CipherCtx c;
  int len = 0, final_len = 0;
  bool ok =
      c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, storage.key().data(),
                         reinterpret_cast<const unsigned char*>(nonce->data())) == 1 &&
      EVP_DecryptUpdate(c.ctx, out, &len, in, static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, const_cast<unsigned char*>(in + body)) == 1;
  if (!ok) return fail("Decryption failed: " + openssl_error_text("cipher error"));
  // The tag is compared here, so the bytes already in the buffer are unproven until this succeeds.
  // A wrong key and an altered value both end here with the same message, and the output is wiped
  // before returning.
  if (EVP_DecryptFinal_ex(c.ctx, out + len, &final_len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("Decryption failed: authentication failed");
  }
  // Cuts off the extra byte added for the pointer, leaving just the decrypted text.
  plain.resize(static_cast<std::size_t>(len + final_len));
  if (!unicode::is_valid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(Error("invalid utf-8 sequence").context("Decrypted data is not valid UTF-8"));
  }
  if (hold == HoldPlaintext::kHeld) logging::redact::remember_secret(plain);
  return plain;
}

// The colon alone decides whether a value is treated as encrypted, which lets settings stored as
// plain text pass through unchanged.
std::string decrypt_setting_value(const SecureStorage& storage, std::string_view value) {
  if (value.empty()) return {};
  if (value.find(':') == std::string_view::npos) return std::string(value);
  auto plain = decrypt_string(storage, value);
  if (plain) return std::move(*plain);
  // Only the length and the cause are logged, never the stored value.
  TLOG_WARN(kCryptoLogTarget, "Failed to decrypt setting value (len={}): {}", value.size(),
            plain.error().full_text());
  return {};
}

}  // namespace tarvo::storage
