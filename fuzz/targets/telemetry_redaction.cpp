// Telemetry's secret redaction. The input is split into a text around one secret, written either in some key
// form (bare, quoted, JSON, escaped JSON, spaced) or, as a value the program holds, in some spelling (as it
// is, %-encoded, as HTML entities, in base64 inside JSON, in UTF-16, cut by a line break, in full-width
// letters, as "\u", "\x", "\u{}" or octal escapes behind one to eight backslashes, "%u" at any depth, hex
// digits, with an invisible character, a space or a tab inside, split across two joined strings, in upper or
// lower case, in gzip or zlib inside base64, in base64 of its UTF-16 bytes or of base64, in raw deflate
// glued after a path, in bzip2 or xz inside base64). The property: the secret's value never survives, in the free text nor inside a JSON payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "common/base64.h"
#include "common/unicode.h"
#include "logging/secret_values.h"
#include "logging/telemetry.h"

namespace {

constexpr std::string_view kKeys[] = {"password", "secret", "token", "api_key", "apikey", "access_token",
                                      "PassWord", "Secret", "x_token", "db_password"};

// Words the redactor reads as part of a form, not as a value ("password: Bearer x" masks what follows the
// scheme, and keeps the scheme): a value holding one proves nothing.
constexpr std::string_view kFormWords[] = {"bearer", "basic", "digest", "token", "negotiate", "ntlm",
                                           "password", "passwd", "secret", "apikey", "api_key", "key",
                                           "auth", "pass", "pwd", "pin", "otp", "sk", "cookie", "ticket",
                                           "credential", "signature", "response", "redacted"};

// The secret in one of the forms a log or a payload writes it.
std::string written(std::uint8_t form, std::string_view key, const std::string& value) {
  const std::string k(key);
  switch (form % 9) {
    case 0: return k + "=" + value;
    case 1: return k + "=\"" + value + "\"";
    case 2: return k + "='" + value + "'";
    case 3: return "\"" + k + "\":\"" + value + "\"";
    case 4: return "\"" + k + "\" : \"" + value + "\"";
    case 5: return "\\\"" + k + "\\\":\\\"" + value + "\\\"";
    case 6: return k + " = " + value;
    case 7: return k + ": " + value;
    default: return "'" + k + "': '" + value + "'";
  }
}

struct Spelled {
  std::string text;
  std::string telltale;  // what must not survive
};

std::string printed(const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Each byte behind `depth` backslashes, as `format` escapes it ("u%04x", "x%02x", "u{%x}", "%03o").
std::string escaped_each(const std::string& value, unsigned depth, const char* format) {
  std::string out;
  for (const unsigned char c : value) {
    out.append(depth, '\\');
    out += printed(format, c);
  }
  return out;
}

// `data` deflated: gzip (window 16 + 15), zlib (15) or raw (-15).
std::string deflated(const std::string& data, int window) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string compressed(const std::string& data, bool gzip) { return deflated(data, gzip ? 16 + MAX_WBITS : MAX_WBITS); }

std::string bzip2(const std::string& data) {
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()),
                               9, 0, 0) != BZ_OK)
    std::abort();
  out.resize(size);
  return out;
}

std::string xz(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) != LZMA_OK)
    std::abort();
  out.resize(used);
  return out;
}

// A base64 run's middle: gone when the run is masked. A run shorter than the redactor reads (16) holds
// too few bytes to be a stream of a held value, and tells nothing.
Spelled run_of(const std::string& before, const std::string& encoded) {
  if (encoded.size() < 16) return {before + encoded, ""};
  return {before + encoded, encoded.size() < 24 ? encoded : encoded.substr(encoded.size() / 2 - 8, 16)};
}

Spelled halves(const std::string& head, const std::string& between, const std::string& tail) {
  return {head + between + tail, head.size() >= tail.size() ? head : tail};
}

// A held value in one spelling: `variant` picks the spelling and, for the escapes, how deep it is written.
Spelled spelled(std::uint8_t variant, const std::string& value) {
  constexpr unsigned kKinds = 22;
  const unsigned kind = variant % kKinds;
  const unsigned depth = 1 + (variant / kKinds) % 8;
  const std::string head = value.substr(0, value.size() / 2), tail = value.substr(value.size() / 2);
  std::string out;
  char buf[16];
  switch (kind) {
    case 0: return {value, value};
    case 1:
      for (const unsigned char c : value) {
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
      return {out, out};
    case 2:
      for (const unsigned char c : value) {
        std::snprintf(buf, sizeof buf, "&#%u;", static_cast<unsigned>(c));
        out += buf;
      }
      return {out, out};
    case 3: {
      const std::string inner = R"({"k":")" + value + R"("})";
      const std::string encoded = tarvo::base64_encode(inner);
      // The characters that only the value decides (6 bytes of JSON stand before it).
      return {encoded, encoded.substr(9, value.size() * 4 / 3 - 3)};
    }
    case 4:
      for (const char c : value) {
        out += c;
        out += '\0';
      }
      return {out, out};
    case 5: return halves(head, "\n", tail);
    case 6:
      for (const unsigned char c : value) {
        const char32_t w = 0xFEE0 + c;
        out += static_cast<char>(0xE0 | (w >> 12));
        out += static_cast<char>(0x80 | ((w >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (w & 0x3F));
      }
      return {out, out};
    case 7: out = escaped_each(value, depth, "u%04x"); return {out, out};
    case 8: out = escaped_each(value, depth, "x%02x"); return {out, out};
    case 9: out = escaped_each(value, depth, "u{%x}"); return {out, out};
    case 10: out = escaped_each(value, depth, "%03o"); return {out, out};
    case 11:
      for (const unsigned char c : value) {
        out += '%';
        for (unsigned k = 1; k < depth; ++k) out += "25";
        out += printed("u%04X", c);
      }
      return {out, out};
    case 12:
      for (const unsigned char c : value) out += printed(depth % 2 ? "%02x" : "%02X", c);
      return {out, out};
    case 13: {
      constexpr const char* kInvisible[] = {"\xE2\x80\x8B", "\xE2\x81\xA0", "\xEF\xBB\xBF", "\xC2\xAD"};
      return halves(head, kInvisible[depth % 4], tail);
    }
    case 14: return halves(head, depth % 2 ? " " : "\t", tail);
    case 15: {
      constexpr const char* kJoins[] = {"\" \"", "\" + \"", "\\\" + \\\"", "\"\n  \""};
      const std::string join = kJoins[depth % 4];
      const std::string quote = join.substr(0, join[0] == '\\' ? 2 : 1);
      Spelled s = halves(head, join, tail);
      s.text = quote + s.text + quote;
      return s;
    }
    case 16:
      out = value;
      for (char& c : out) {
        if (depth % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!(depth % 2) && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return {out, out};
    case 17: {
      const std::string encoded = tarvo::base64_encode(compressed(R"({"env":{"K":")" + value + R"("}})", depth % 2));
      return {encoded, encoded.substr(encoded.size() / 2 - 8, 16)};
    }
    case 18: {
      // A shell's encoded command: the value's UTF-16 bytes, either order, either alphabet.
      for (const char c : "echo '" + value + "'") {
        out += depth % 2 ? c : '\0';
        out += depth % 2 ? '\0' : c;
      }
      return run_of("", tarvo::base64_encode(out, depth % 4 < 2 ? tarvo::Base64Alphabet::Standard
                                                                : tarvo::Base64Alphabet::UrlSafe));
    }
    case 19:
      return run_of(depth % 2 ? "/a/" : "", tarvo::base64_encode(tarvo::base64_encode(R"({"k":")" + value + R"("})")));
    case 20:
      return run_of(depth % 2 ? "/dl/" : "GET /v2/", tarvo::base64_encode(deflated("k=" + value, depth % 4 < 2 ? -MAX_WBITS : 16 + MAX_WBITS)));
    default:
      return run_of("", tarvo::base64_encode(depth % 2 ? bzip2("k=" + value) : xz("k=" + value)));
  }
}

void check(const std::string& text, std::string_view telltale) {
  const std::string redacted = tarvo::logging::telemetry::redact_secrets(text);
  if (redacted.find(telltale) != std::string::npos) std::abort();
  // The payload's texts themselves, not their JSON form: an escape such as "\t" would add letters.
  nlohmann::json list = nlohmann::json::array();
  list.push_back(text);
  const auto payload = tarvo::logging::telemetry::redact_json_value(nlohmann::json{{"note", text}, {"list", list}});
  if (payload["note"].get<std::string>().find(telltale) != std::string::npos) std::abort();
  if (payload["list"][0].get<std::string>().find(telltale) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  tarvo::logging::redact::forget_remembered_secrets();
  const std::string_view key = kKeys[data[0] % std::size(kKeys)];
  const std::uint8_t form = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // prefix \x01 value \x01 suffix; the value is a credential: letters and digits, long enough to be unique.
  const auto first = rest.find('\x01');
  const auto second = first == std::string_view::npos ? first : rest.find('\x01', first + 1);
  const std::string prefix(rest.substr(0, first));
  const std::string value(first == std::string_view::npos ? std::string_view() : rest.substr(first + 1, second - first - 1));
  const std::string suffix(second == std::string_view::npos ? std::string_view() : rest.substr(second + 1));
  bool credential = value.size() >= 6;
  for (char c : value)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) credential = false;
  const std::string folded = tarvo::unicode::ascii_lower(value);
  for (const std::string_view word : kFormWords)
    if (folded.find(word) != std::string::npos) credential = false;
  // A value that the rest of the text holds anyway proves nothing.
  const std::string around = prefix + "|" + suffix + "|" + std::string(key) + "|[REDACTED]";
  if (!credential || around.find(value) != std::string::npos) {
    (void)tarvo::logging::telemetry::redact_secrets(rest);
    return 0;
  }
  if ((form & 0x80) == 0) {
    // Separated from the prefix, so that the prefix cannot make the key part of a longer word.
    check(prefix + " " + written(form, key, value) + " " + suffix, value);
    return 0;
  }
  // A value the program holds, in any spelling and with any words around it.
  if (!tarvo::logging::redact::is_rememberable_secret(value)) return 0;
  const Spelled s = spelled(form & 0x7F, value);
  if (s.telltale.size() < 4 || around.find(s.telltale) != std::string::npos) return 0;
  tarvo::logging::redact::remember_secret(value);
  check(prefix + " " + s.text + " " + suffix, s.telltale);
  tarvo::logging::redact::forget_remembered_secrets();
  return 0;
}
