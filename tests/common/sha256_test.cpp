/*
 * Compares SHA-256 digests with known values, then checks that one Sha256 object, fed in pieces,
 * finished, reused and moved, agrees with the one-shot sha256_hex.
 */
#include "common/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes fill exactly 15625 blocks of 64, so the padding needs a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, StreamingInPiecesEqualsOneShotAndFinishStartsOver) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  // The 56 bytes go in as eight pieces of 7, none aligned to a block.
  for (std::size_t i = 0; i < text.size(); i += 7) h.update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(h.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));

  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  h.update(std::span<const std::uint8_t>(bytes));
  // The move must carry along the bytes already taken in.
  Sha256 moved = std::move(h);
  EXPECT_EQ(to_hex(moved.finish()), sha256_hex("abc"));
}

}  // namespace
}  // namespace tarvo
