#pragma once
// Base64 with the standard ("+/") or URL-safe ("-_") alphabet, with or without "=" padding. Decoding is
// strict: characters outside the alphabet, padding that is missing, surplus or misplaced, a length that
// cannot come from an encoder, and non-zero bits after the last byte are refused, so every accepted text
// is the one canonical encoding of its bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Padded, Unpadded };

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

// Errors: "Invalid symbol 36, offset 3.", "Invalid input length: 5", "Invalid last symbol 66, offset 2.",
// "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                Base64Padding padding = Base64Padding::Padded);
// The same, with the bytes in a std::string.
Result<std::string> base64_decode_text(std::string_view text,
                                       Base64Alphabet alphabet = Base64Alphabet::Standard,
                                       Base64Padding padding = Base64Padding::Padded);

}  // namespace tarvo
