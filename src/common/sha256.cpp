/*
 * Wraps an OpenSSL digest context, which the constructor leaves ready for input. Updates feed it,
 * and finishing reads the digest and initialises the context again, so one object can hash several
 * messages in turn. The one-shot functions run a local hasher over a single input.
 */
#include "common/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace tarvo {

// Owns the EVP context and frees it. Moving a hasher hands over the pointer to this struct, so a
// moved-from hasher must be assigned to before it is used again.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) { reset(); }
  ~Ctx() { EVP_MD_CTX_free(md); }
  void reset() {
    // Allocation or initialisation failures of a built-in digest mean the process cannot go on safely.
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
      std::fputs("fatal: SHA-256 initialisation failed\n", stderr);
      std::abort();
    }
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
// Defaulted here because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // Empty input does not change the digest, and an empty view may carry a null pointer.
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, digest.data(), &len);
  // After the final call OpenSSL needs a new initialisation before the context takes more data.
  ctx_->reset();
  return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace tarvo
