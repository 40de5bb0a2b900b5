/*
 * Checks a package against a minisign signature, using OpenSSL for Ed25519 and BLAKE2b. The key
 * line and the signature text are each base64 around a short text whose second line is base64
 * again, so both pass through decoded_lines before their binary part is read.
 * verify_package_signature decodes the key, then the signature, compares the key ids, and only
 * then verifies the package and the trusted comment. The first failure ends it with an error.
 */
#include "updater/signature.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "common/base64.h"

#ifndef TARVO_UPDATER_PUBLIC_KEY_LINE
#define TARVO_UPDATER_PUBLIC_KEY_LINE ""
#endif

namespace tarvo::updater {
namespace {

constexpr std::size_t kKeyLineLength = 152;

// The lines of a decoded key or signature text, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  // Blank lines are kept, so later lines keep their index, while a final line end adds no extra
  // line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Result<std::vector<std::string>> decoded_lines(std::string_view base64_text, const char* what) {
  auto decoded = base64_decode_text(base64_text);
  if (!decoded) return fail(Error(std::string("invalid base64 in the ") + what, decoded.error()));
  auto lines = lines_of(*decoded);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return fail(Error(std::string("the ") + what + " is not a minisign text"));
  return lines;
}

// `sig` must point to 64 readable bytes; both callers check the decoded size first. A failed
// OpenSSL setup returns false just as a mismatch does, so an error never counts as verified.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::uint8_t* sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the message
  // in one call, not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view bytes) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != 64)
    return std::nullopt;
  return digest;
}

}  // namespace

std::string_view configured_public_key() { return TARVO_UPDATER_PUBLIC_KEY_LINE; }

Result<PublicKey> decode_public_key(std::string_view key_line) {
  // The length is tested before decoding, so a cut or padded key line is reported with both
  // lengths.
  if (key_line.size() != kKeyLineLength)
    return fail(Error("invalid update signature key: expected " + std::to_string(kKeyLineLength) +
                      " base64 characters, got " + std::to_string(key_line.size())));
  auto lines = decoded_lines(key_line, "update signature key");
  if (!lines) return fail(lines.error());
  auto raw = base64_decode((*lines)[1]);
  if (!raw) return fail(Error("invalid update signature key", raw.error()));
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
  // offsets 2 and 10 below.
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail(Error("invalid update signature key: not an Ed25519 minisign key"));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Status verify_package_signature(std::string_view bytes, std::string_view signature_text,
                                std::string_view key_line) {
  auto key = decode_public_key(key_line);
  if (!key) return fail(key.error());
  auto lines = decoded_lines(signature_text, "update signature");
  if (!lines) return fail(lines.error());
  auto raw = base64_decode((*lines)[1]);
  // A signature is laid out like the key but ends in 64 signature bytes: 2 + 8 + 64 = 74.
  if (!raw || raw->size() != 74) return fail(Error("invalid update signature: not a minisign signature"));
  // "ED" signs the 64-byte BLAKE2b digest of the package, "Ed" the package bytes themselves. The
  // key says "Ed" in both cases.
  const bool prehashed = (*raw)[0] == 'E' && (*raw)[1] == 'D';
  if (!prehashed && !((*raw)[0] == 'E' && (*raw)[1] == 'd'))
    return fail(Error("invalid update signature: unsupported signature algorithm"));
  // Comparing the ids first gives a wrong key its own message; a matching id proves nothing yet,
  // the Ed25519 check below decides.
  if (!std::equal(key->key_id.begin(), key->key_id.end(), raw->begin() + 2))
    return fail(Error("the update signature was made with another key"));
  const std::uint8_t* sig = raw->data() + 10;
  // Declared outside the branch because the verification below reads the digest through a view,
  // which needs the string alive.
  std::optional<std::string> digest;
  if (prehashed) {
    digest = blake2b512(bytes);
    if (!digest) return fail(Error("could not hash the update package"));
  }
  if (!ed25519_verify(key->key, prehashed ? std::string_view(*digest) : bytes, sig))
    return fail(Error("signature verification failed: the update package does not match its signature"));
  // The trusted comment, when given, is signed together with the signature; a changed one is refused.
  if (lines->size() >= 4) {
    constexpr std::string_view kTrusted = "trusted comment: ";
    const std::string& comment = (*lines)[2];
    auto global = base64_decode((*lines)[3]);
    if (comment.rfind(kTrusted, 0) != 0 || !global || global->size() != 64)
      return fail(Error("invalid update signature: malformed trusted comment"));
    // The signed text is the 64 raw signature bytes followed by the comment without its prefix:
    // for "trusted comment: abc" that is 67 bytes. This ties the comment to this one signature.
    std::string signed_text(reinterpret_cast<const char*>(sig), 64);
    signed_text += comment.substr(kTrusted.size());
    if (!ed25519_verify(key->key, signed_text, global->data()))
      return fail(Error("signature verification failed: the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace tarvo::updater
