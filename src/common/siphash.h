#pragma once
// SipHash, the keyed 64-bit hash, with its round counts as parameters: SipHash-1-3 (one compression round,
// three finalisation rounds) is what content fingerprints here use; SipHash-2-4 is the reference variant.
// Fed in pieces, it gives the same value as over the concatenation of the pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvo {

class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds);

  SipHasher& update(std::string_view bytes);
  // The number as 8 bytes, least significant first.
  SipHasher& update_u64_le(std::uint64_t value);
  // The hash of everything fed so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  int c_rounds_, d_rounds_;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, least significant first
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
};

SipHasher siphasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
SipHasher siphasher24(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace tarvo
