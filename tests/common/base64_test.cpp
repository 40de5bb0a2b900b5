/*
 * Checks base64 encoding and strict decoding by comparing exact text, error messages included.
 * Known byte strings go through the encoder and back in padded and unpadded form, then both
 * alphabets are told apart, and last come inputs that the decoder must refuse. The refusal checks
 * go through one helper that turns a decoding result into a plain string.
 */
#include "common/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// A successful decode comes back as "accepted: " plus the decoded text, so an input that should
// have been refused fails the comparison and shows what it decoded to.
std::string decode_error(std::string_view text, Base64Alphabet a = Base64Alphabet::Standard,
                         Base64Padding p = Base64Padding::Padded) {
  auto r = base64_decode_text(text, a, p);
  return r ? "accepted: " + *r : r.error().message();
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    const char* bytes;
    const char* padded;
    const char* unpadded;
  };
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more: remainder 0 takes no padding, 1
  // takes two "=" and 2 takes one.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.bytes)), c.padded);
    EXPECT_EQ(base64_encode(std::string_view(c.bytes), Base64Alphabet::Standard, Base64Padding::Unpadded),
              c.unpadded);
    EXPECT_EQ(base64_decode_text(c.padded).value(), c.bytes);
    EXPECT_EQ(base64_decode_text(c.unpadded, Base64Alphabet::Standard, Base64Padding::Unpadded).value(),
              c.bytes);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // The 24 bits split into the six-bit values 62, 63, 63, 62, so the text consists solely of the
  // two symbols on which the alphabets differ.
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe), "-__-");
  EXPECT_EQ(base64_decode_text("-__-", Base64Alphabet::UrlSafe).value(), bytes);
  EXPECT_EQ(decode_error("-__-"), "Invalid symbol 45, offset 0.");
  EXPECT_EQ(decode_error("+//+", Base64Alphabet::UrlSafe), "Invalid symbol 43, offset 0.");
  const std::vector<std::uint8_t> raw = {0, 1, 2, 250};
  EXPECT_EQ(base64_decode(base64_encode(std::span<const std::uint8_t>(raw))).value(), raw);
}

TEST(Base64, DecodingRefusesEverythingButTheCanonicalText) {
  struct Case {
    const char* text;
    Base64Padding padding;
    const char* message;
  };
  // Besides bad symbols and lengths, leftover bits must be zero. In "Zh==" the h stands for 33
  // (100001), whose low four bits belong to no byte; "Zg==" is the one accepted spelling.
  const Case cases[] = {
      {"Zg", Base64Padding::Padded, "Invalid padding"},
      {"Zg=", Base64Padding::Padded, "Invalid padding"},
      {"Zm9v=", Base64Padding::Padded, "Invalid padding"},
      {"Zg===", Base64Padding::Padded, "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", Base64Padding::Padded, "Invalid symbol 61, offset 2."},
      {"Zg==", Base64Padding::Unpadded, "Invalid padding"},
      {"Z", Base64Padding::Unpadded, "Invalid input length: 1"},
      {"Zm9vY", Base64Padding::Unpadded, "Invalid input length: 5"},
      {"Zh==", Base64Padding::Padded, "Invalid last symbol 104, offset 1."},
      {"Zm9", Base64Padding::Unpadded, "Invalid last symbol 57, offset 2."},
      {"Zm$v", Base64Padding::Padded, "Invalid symbol 36, offset 2."},
      {"Zm9v\n", Base64Padding::Padded, "Invalid symbol 10, offset 4."},
      {" Zm9v", Base64Padding::Padded, "Invalid symbol 32, offset 0."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_error(c.text, Base64Alphabet::Standard, c.padding), c.message) << c.text;
}

}  // namespace
}  // namespace tarvo
