#pragma once
// The spellings a secret value takes in a text the program stores or sends, each with the pieces of it that
// must not survive a masking: as it is, JSON-escaped once and twice, %-encoded one to four times, in base64
// of either alphabet at each of the three alignments inside a longer text (a JSON config, a data: URL), as
// decimal and hex HTML entities, in UTF-16 of either byte order, cut by a line break (as it is or escaped),
// with a soft hyphen or a zero-width space inside, and in full-width letters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "common/base64.h"

namespace tarvo::testing {

struct SecretSpelling {
  std::string name;
  std::string text;                     // the secret spelled, with words around it
  std::vector<std::string> telltales;  // none of these may stand in a stored text
};

namespace spelling_detail {

inline std::string percent_all(std::string_view s) {
  std::string out;
  char buf[4];
  for (const unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

// Encoded again as a URL encoder does: only "%" is not left as it is.
inline std::string percent_again(std::string_view s) {
  std::string out;
  for (const char c : s) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out;
}

inline std::string entities(std::string_view s, bool hex) {
  std::string out;
  char buf[16];
  for (const unsigned char c : s) {
    std::snprintf(buf, sizeof buf, hex ? "&#x%X;" : "&#%u;", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

inline std::string utf16(std::string_view s, bool little_endian) {
  std::string out;
  for (const char c : s) {
    if (little_endian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

inline std::string full_width(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) {
      out += static_cast<char>(c);
      continue;
    }
    const char32_t w = 0xFEE0 + c;
    out += static_cast<char>(0xE0 | (w >> 12));
    out += static_cast<char>(0x80 | ((w >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (w & 0x3F));
  }
  return out;
}

// The middle of the base64 characters that `secret` alone decides, `offset` bytes into a group.
inline std::string base64_middle(std::string_view encoded, std::size_t prefix, std::size_t secret) {
  const std::size_t first = (prefix * 8 + 5) / 6 + 1;
  const std::size_t last = (prefix + secret) * 8 / 6 - 1;
  return std::string(encoded.substr(first, last - first));
}

inline std::string json_inner(std::string_view s) {
  const std::string dumped = nlohmann::json(std::string(s)).dump();
  return dumped.substr(1, dumped.size() - 2);
}

// Each byte as `backslashes` backslashes and an escape made by `escape` (a language's \u, \x, \u{}, octal).
template <class Escape>
inline std::string escaped_each(std::string_view s, int backslashes, Escape escape) {
  std::string out;
  for (const unsigned char c : s) {
    out.append(static_cast<std::size_t>(backslashes), '\\');
    out += escape(c);
  }
  return out;
}

inline std::string printed(const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

inline std::string hex_digits(std::string_view s, bool upper) {
  std::string out;
  for (const unsigned char c : s) out += printed(upper ? "%02X" : "%02x", c);
  return out;
}

inline std::string case_of(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// `data` as a gzip (or zlib) stream.
inline std::string compressed(std::string_view data, bool gzip) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace spelling_detail

inline std::vector<SecretSpelling> secret_spellings(const std::string& secret) {
  using namespace spelling_detail;
  std::vector<SecretSpelling> out;
  const auto add = [&](std::string name, std::string spelled, std::vector<std::string> telltales) {
    out.push_back({std::move(name), "failed with " + spelled + " at conv-7f3a2b91", std::move(telltales)});
  };
  add("as is", secret, {secret});
  const std::string once = json_inner(secret), twice = json_inner(once);
  add("JSON-escaped", once, {secret, once});
  add("JSON-escaped twice", twice, {secret, once, twice});
  std::string pct = percent_all(secret);
  for (int depth = 1; depth <= 4; ++depth) {
    add("%-encoded x" + std::to_string(depth), pct, {secret, pct});
    pct = percent_again(pct);
  }
  const std::string config_head = R"({"apiKey":")";
  for (const std::string_view prefix : {"", "x", "xy"}) {
    const std::string inner = std::string(prefix) + config_head + secret + R"("})";
    const std::size_t before = prefix.size() + config_head.size();
    for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      const std::string encoded = base64_encode(inner, alphabet);
      const std::string kind = alphabet == Base64Alphabet::Standard ? "base64" : "base64url";
      add(kind + " at " + std::to_string(before % 3), "data:application/json;base64," + encoded,
          {base64_middle(encoded, before, secret.size())});
    }
  }
  add("decimal entities", entities(secret, false), {secret, entities(secret, false)});
  add("hex entities", entities(secret, true), {secret, entities(secret, true)});
  add("first letter an entity", entities(secret.substr(0, 1), false) + secret.substr(1), {secret.substr(1)});
  add("UTF-16LE", utf16(secret, true), {utf16(secret, true)});
  add("UTF-16BE", utf16(secret, false), {utf16(secret, false)});
  const std::size_t half = secret.size() / 2;
  const std::string head = secret.substr(0, half), tail = secret.substr(half);
  add("cut by a line break", head + "\n" + tail, {head, tail});
  add("cut by CR LF", head + "\r\n" + tail, {head, tail});
  add("cut by an escaped line break", head + "\\n" + tail, {head, tail});
  add("soft hyphen inside", head + "\xC2\xAD" + tail, {head, tail});
  add("zero-width space inside", head + "\xE2\x80\x8B" + tail, {head, tail});
  add("full-width", full_width(secret), {full_width(secret)});
  return out;
}

// The escapes programs write beyond JSON's own: JSON's "\u" behind one to eight backslashes (a text written
// into JSON that many times over), "\x", "\u{}" and octal behind one and two, "%u" plain and %-encoded again,
// hex digits of either case, an invisible character, a space or a tab inside, gzip and zlib inside base64,
// a value split across two strings, and the value in upper and in lower case.
inline std::vector<SecretSpelling> secret_escape_spellings(const std::string& secret) {
  using namespace spelling_detail;
  std::vector<SecretSpelling> out;
  const auto add = [&](std::string name, std::string spelled, std::vector<std::string> telltales) {
    telltales.push_back(secret);
    out.push_back({std::move(name), "failed with " + spelled + " at conv-7f3a2b91", std::move(telltales)});
  };
  const auto u4 = [](unsigned char c) { return printed("u%04x", c); };
  for (const int depth : {1, 2, 3, 4, 8}) {
    const std::string spelled = escaped_each(secret, depth, u4);
    add("\\u behind " + std::to_string(depth) + " backslashes", spelled, {spelled});
  }
  const auto x2 = [](unsigned char c) { return printed("x%02x", c); };
  const auto braces = [](unsigned char c) { return printed("u{%x}", c); };
  const auto octal = [](unsigned char c) { return printed("%03o", c); };
  for (const int depth : {1, 2}) {
    const std::string n = std::to_string(depth);
    const std::string x = escaped_each(secret, depth, x2), b = escaped_each(secret, depth, braces),
                      o = escaped_each(secret, depth, octal);
    add("\\x behind " + n, x, {x});
    add("\\u{} behind " + n, b, {b});
    add("octal behind " + n, o, {o});
  }
  std::string pu;
  for (const unsigned char c : secret) pu += printed("%%u%04X", c);
  add("%u", pu, {pu});
  add("%u %-encoded again", percent_again(pu), {percent_again(pu)});
  add("hex digits", hex_digits(secret, false), {hex_digits(secret, false)});
  add("HEX DIGITS", hex_digits(secret, true), {hex_digits(secret, true)});
  const std::size_t half = secret.size() / 2;
  const std::string head = secret.substr(0, half), tail = secret.substr(half);
  for (const auto& [what, inside] : {std::pair{"word joiner", "\xE2\x81\xA0"}, {"byte order mark", "\xEF\xBB\xBF"},
                                     {"escaped zero-width space", "\\\\u200b"}, {"space", " "}, {"tab", "\t"}}) {
    add(std::string(what) + " inside", head + inside + tail, {head, tail});
  }
  const std::string h = json_inner(head), t = json_inner(tail);
  add("two strings side by side", "\"" + h + "\" \"" + t + "\"", {head, tail});
  add("two strings joined by +", "\"" + h + "\" + \"" + t + "\"", {head, tail});
  add("two escaped strings joined by +", "\\\"" + json_inner(h) + "\\\" + \\\"" + json_inner(t) + "\\\"", {head, tail});
  add("upper case", case_of(secret, true), {case_of(secret, true)});
  add("lower case", case_of(secret, false), {case_of(secret, false)});
  const std::string config = R"({"env":{"TOKEN":")" + json_inner(secret) + R"("}})";
  for (const bool gzip : {true, false}) {
    const std::string encoded = base64_encode(compressed(config, gzip));
    add(gzip ? "gzip in base64" : "zlib in base64", "data:application/gzip;base64," + encoded,
        {encoded.substr(encoded.size() / 2 - 8, 16)});
  }
  return out;
}

// Where a telltale of the spelling stands in `text`, with the text around it; empty when none does.
inline std::string spelling_left_in(std::string_view text, const SecretSpelling& spelling) {
  for (const auto& tell : spelling.telltales) {
    // As it is, or as a JSON store writes it (a zero byte as "\u0000", a quote escaped).
    for (const std::string& form : {tell, spelling_detail::json_inner(tell)}) {
      const std::size_t at = text.find(form);
      if (form.size() >= 4 && at != std::string_view::npos) {
        const std::size_t from = at > 60 ? at - 60 : 0;
        return std::string(text.substr(from, 120 + form.size()));
      }
    }
  }
  return {};
}

}  // namespace tarvo::testing
