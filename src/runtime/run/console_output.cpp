#include "runtime/run/console_output.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "common/unicode.h"

namespace tarvo::runtime::run {

namespace {

struct LegacyReading {
  std::string text;
  bool replaced = false;
};

struct ToUnicodeContext {
  bool* replaced;
  bool gbk;
};

// Substitutes U+FFFD for every malformed or unmappable sequence and notes that it did. For GBK a lone
// 0x80 is the euro sign, as the WHATWG gb18030 decoder reads it (GB18030 itself leaves it undefined).
void note_and_substitute(const void* context, UConverterToUnicodeArgs* args, const char* units,
                         int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close and clone need nothing
  const auto* ctx = static_cast<const ToUnicodeContext*>(context);
  *err = U_ZERO_ERROR;
  if (ctx->gbk && length == 1 && static_cast<unsigned char>(units[0]) == 0x80) {
    static const UChar kEuro[] = {0x20AC};
    ucnv_cbToUWriteUChars(args, kEuro, 1, 0, err);
    return;
  }
  *ctx->replaced = true;
  static const UChar kReplacement[] = {0xFFFD};
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

LegacyReading decode_with_icu(const char* converter_name, std::string_view bytes) {
  LegacyReading out;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(converter_name, &err));
  if (U_FAILURE(err) || !conv) {
    out.replaced = true;  // no converter: this reading cannot be trusted
    return out;
  }
  const ToUnicodeContext context{&out.replaced, std::string_view(converter_name) == "gb18030"};
  ucnv_setToUCallBack(conv.get(), note_and_substitute, &context, nullptr, nullptr, &err);
  // A bounded work area: the loop below continues on overflow, so a large output costs no second copy.
  std::vector<UChar> buffer(std::min<std::size_t>(bytes.size() * 2 + 16, 65536));
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  std::u16string units;
  while (true) {
    UChar* target = buffer.data();
    err = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, buffer.data() + buffer.size(), &source, source_end, nullptr, true,
                   &err);
    units.append(reinterpret_cast<const char16_t*>(buffer.data()),
                 static_cast<std::size_t>(target - buffer.data()));
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) out.replaced = true;
    break;
  }
  // UTF-16 units to UTF-8; an unpaired surrogate (which the converters never produce) becomes U+FFFD.
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    unicode::append_utf8(out.text, c);
  }
  return out;
}

bool is_suspicious(char32_t c) {
  return (c >= 0xA0 && c <= 0xFF) || (c >= 0x400 && c <= 0x52F) || c == 0xFFFD;
}

}  // namespace

std::size_t count_cjk_ideographs(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_scalar(text, pos);
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) ++count;
  }
  return count;
}

std::string decode_console_output(std::string_view bytes) {
  // Plain ASCII reads the same in every candidate encoding and has no ideographs to weigh.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  const bool valid_utf8 = unicode::is_valid_utf8(bytes);
  std::string utf8_reading = valid_utf8 ? std::string(bytes) : unicode::to_valid_utf8_lossy(bytes);

  LegacyReading legacy;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    std::string_view rest = bytes.substr(3);
    legacy.replaced = !unicode::is_valid_utf8(rest);
    legacy.text = unicode::to_valid_utf8_lossy(rest);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    legacy = decode_with_icu("UTF-16LE", bytes.substr(2));
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    legacy = decode_with_icu("UTF-16BE", bytes.substr(2));
  } else {
    // The WHATWG "GBK" label decodes with the gb18030 decoder.
    legacy = decode_with_icu("gb18030", bytes);
  }

  if (legacy.replaced) return utf8_reading;
  if (!valid_utf8) return legacy.text;

  const std::size_t legacy_cjk = count_cjk_ideographs(legacy.text);
  if (legacy_cjk == 0 || legacy_cjk <= count_cjk_ideographs(utf8_reading)) return utf8_reading;
  std::size_t suspicious = 0;
  std::size_t printable_ascii = 0;
  for (std::size_t pos = 0; pos < utf8_reading.size();) {
    const char32_t c = unicode::next_scalar(utf8_reading, pos);
    if (is_suspicious(c)) ++suspicious;
    if (c >= 0x21 && c <= 0x7E) ++printable_ascii;
  }
  if (suspicious == 0) return utf8_reading;
  // One odd character amid plain ASCII is far likelier real UTF-8 (a name with an accent) than GBK.
  if (suspicious == 1 && printable_ascii > 0) return utf8_reading;
  return legacy.text;
}

}  // namespace tarvo::runtime::run
