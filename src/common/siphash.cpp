/*
 * Hashes a byte stream as little-endian 64-bit words mixed into four state words. Up to seven
 * bytes that do not fill a word wait in tail_ between updates, which makes the result independent
 * of how the input was cut. Finishing works on a copy of the state, so feeding can continue
 * afterwards.
 */
#include "common/siphash.h"

namespace tarvo {

namespace {

// `b` must stay within 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds) {}

namespace {

// A working copy of the four words, which lets the const finish() run rounds without changing the
// hasher. The order of the steps in a round is part of the hash value.
struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

void SipHasher::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  for (int i = 0; i < c_rounds_; ++i) s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

SipHasher& SipHasher::update(std::string_view bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Fill the pending word first, then whole words, then keep the rest.
  while (i < bytes.size() && tail_len_ != 0) {
    // With three bytes waiting, the next one lands at bits 24 to 31. The cast through unsigned
    // char stops bytes above 0x7F from sign-extending over the higher ones.
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i++])) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // Here either the tail is empty or the input is used up, so whole words can bypass the tail.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    // Assembling from the highest byte down gives the same word on any machine byte order and
    // needs no alignment.
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(bytes[i + b]);
    compress(m);
  }
  // At most seven bytes are left, so the tail cannot fill up here.
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * tail_len_);
    ++tail_len_;
  }
  return *this;
}

// Goes through update(), so the number may straddle two words when bytes are already waiting.
SipHasher& SipHasher::update_u64_le(std::uint64_t value) {
  char bytes[8];
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<char>((value >> (8 * b)) & 0xff);
  return update(std::string_view(bytes, 8));
}

std::uint64_t SipHasher::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The tail leaves the top byte free for the length modulo 256: after 258 bytes it holds 2. This
  // word is mixed in even when the tail is empty.
  const std::uint64_t m = tail_ | ((length_ & 0xff) << 56);
  s.v3 ^= m;
  for (int i = 0; i < c_rounds_; ++i) s.round();
  s.v0 ^= m;
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipHasher siphasher13(std::uint64_t k0, std::uint64_t k1) { return SipHasher(k0, k1, 1, 3); }
SipHasher siphasher24(std::uint64_t k0, std::uint64_t k1) { return SipHasher(k0, k1, 2, 4); }

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  return siphasher13(k0, k1).update(bytes).finish();
}

std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  return siphasher24(k0, k1).update(bytes).finish();
}

}  // namespace tarvo
