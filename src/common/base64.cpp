/*
 * Converts between bytes and base64 text, three bytes to four symbols of six bits each. Both
 * encoders share one routine that indexes a 64-symbol string; the decoder goes the other way
 * through a 256-entry table built once per alphabet. Decoding strips the padding, then checks
 * symbols, length and padding before it builds output, so the group loop can use table values
 * unchecked; only the spare bits of a short last group are checked later.
 */
#include "common/base64.h"

#include <array>

#include <fmt/format.h>

namespace tarvo {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet a) { return a == Base64Alphabet::Standard ? kStandard : kUrlSafe; }

// Bytes outside the alphabet stay -1, as 0 is already the value of 'A'.
std::array<int, 256> reverse_table(std::string_view syms) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < syms.size(); ++i) t[static_cast<unsigned char>(syms[i])] = static_cast<int>(i);
  return t;
}

// The local statics are initialised once even when threads race here, and the returned reference
// stays valid after the call.
const std::array<int, 256>& reverse(Base64Alphabet a) {
  static const auto standard = reverse_table(kStandard);
  static const auto url_safe = reverse_table(kUrlSafe);
  return a == Base64Alphabet::Standard ? standard : url_safe;
}

std::string encode(const std::uint8_t* data, std::size_t size, Base64Alphabet alphabet,
                   Base64Padding padding) {
  const auto syms = symbols(alphabet);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(syms[(v >> 18) & 63]);
    out.push_back(syms[(v >> 12) & 63]);
    out.push_back(syms[(v >> 6) & 63]);
    out.push_back(syms[v & 63]);
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    // One or two bytes are left and get zero bits on the right: "M" (0x4D) gives v = 0x4D0000,
    // symbols 19 and 16, so "TQ==".
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(syms[(v >> 18) & 63]);
    out.push_back(syms[(v >> 12) & 63]);
    if (rest == 2) out.push_back(syms[(v >> 6) & 63]);
    if (padding == Base64Padding::Padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  return encode(bytes.data(), bytes.size(), alphabet, padding);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), alphabet, padding);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  const auto& table = reverse(alphabet);
  std::size_t n = text.size();
  std::size_t pad = 0;
  // At most two are stripped; a third '=' stays in the text and fails the symbol check below.
  while (pad < 2 && n > 0 && text[n - 1] == '=') {
    --n;
    ++pad;
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (table[c] < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const std::size_t rem = n % 4;
  // A single leftover symbol carries six bits, too few for a byte.
  if (rem == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
  // Padding has to fill the last group to four: rem 2 needs two '=', rem 3 needs one, rem 0 none.
  if (padding == Base64Padding::Unpadded) {
    if (pad != 0) return fail("Invalid padding");
  } else if (pad != (4 - rem) % 4) {
    return fail("Invalid padding");
  }
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 2);
  std::size_t i = 0;
  auto sym = [&](std::size_t k) {
    return static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[k])]);
  };
  for (; i + 4 <= n; i += 4) {
    std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (rem == 2) {
    // Two symbols carry 12 bits for one byte, so the low four must be zero: "TQ==" gives 19 << 2 |
    // 16 >> 4 = 77, while "TR==" (R is 17) is refused.
    if ((sym(i + 1) & 0x0F) != 0)
      return fail(
          fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[i + 1]), i + 1));
    out.push_back(static_cast<std::uint8_t>((sym(i) << 2) | (sym(i + 1) >> 4)));
  } else if (rem == 3) {
    // Three symbols carry 18 bits for two bytes, which leaves two spare bits that must be zero.
    if ((sym(i + 2) & 0x03) != 0)
      return fail(
          fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[i + 2]), i + 2));
    std::uint32_t v = (sym(i) << 10) | (sym(i + 1) << 4) | (sym(i + 2) >> 2);
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Result<std::string> base64_decode_text(std::string_view text, Base64Alphabet alphabet,
                                       Base64Padding padding) {
  auto bytes = base64_decode(text, alphabet, padding);
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace tarvo
