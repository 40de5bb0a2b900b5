/*
 * Splits XML held in memory into events, and unescapes or checks text and attribute values only
 * when asked. next() sends anything that starts with "<" to read_markup(), which passes "<!" and
 * "<?" forms on to read_declaration_like(); the rest up to the next "<" is text. The reader's
 * state is its position, the stack of open element names and the first error, which ends the
 * reading for good. Names and raw spans are views into the input, so its buffer must outlive the
 * reader and its events. The attribute calls scan an event's raw text again each time, so their
 * cost falls only on callers that want attributes.
 */
#include "documents/xml_pull.h"

#include <charconv>

#include <fmt/format.h>

#include "common/unicode.h"

namespace tarvo::documents {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `pos` must not be past the end of `text`, or the unsigned subtraction wraps round.
bool starts_with_at(std::string_view text, std::size_t pos, std::string_view what) {
  return text.size() - pos >= what.size() && text.compare(pos, what.size(), what) == 0;
}

// The characters XML allows (a reference to anything else is malformed).
bool is_xml_char(std::uint32_t c) {
  // The gaps leave out most control characters, the surrogates and 0xFFFE and 0xFFFF, so "&#0;"
  // and "&#xD800;" are refused.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The end of a tag's name: white space, "/" or ">".
std::size_t name_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_space(text[pos]) && text[pos] != '/' && text[pos] != '>') ++pos;
  return pos;
}

// One reference starting at raw[pos] == '&', appended to out; false when it is not one we know.
bool append_reference(std::string_view raw, std::size_t& pos, std::string& out) {
  const std::size_t semi = raw.find(';', pos + 1);
  if (semi == std::string_view::npos) return false;
  const std::string_view body = raw.substr(pos + 1, semi - pos - 1);
  // Moved before the body is judged, so after a failure `pos` no longer points at the "&"; the
  // caller keeps that offset itself.
  pos = semi + 1;
  if (body == "lt")
    out += '<';
  else if (body == "gt")
    out += '>';
  else if (body == "amp")
    out += '&';
  else if (body == "quot")
    out += '"';
  else if (body == "apos")
    out += '\'';
  else if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // Eight digits fit 32 bits in either base, so the conversion cannot overflow. Leading zeros
    // count towards the eight.
    if (digits.empty() || digits.size() > 8) return false;
    std::uint32_t code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // The end check refuses digits followed by something else, as in "&#12a;". For "&#x41;" the
    // digits are "41", the code is 65 and "A" is appended.
    if (ec != std::errc() || end != digits.data() + digits.size() || !is_xml_char(code)) return false;
    unicode::append_utf8(out, static_cast<char32_t>(code));
  } else {
    return false;
  }
  return true;
}

// Unescapes `raw` into `out`; the offset in `raw` of the first reference it cannot resolve, if any.
std::optional<std::size_t> unescape_into(std::string_view raw, std::string& out) {
  // A reference is never shorter than the UTF-8 it stands for, so the result fits in the size of
  // `raw`.
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    pos = amp;
    if (!append_reference(raw, pos, out)) return amp;
  }
  return std::nullopt;
}

}  // namespace

// On false, `out` is unchanged and `pos` has moved past white space at most, so a loop over the
// attributes ends there. With ` r="A1" s="3"` and `pos` 0, the first call gives r and A1 and
// leaves `pos` at 7, just after the closing quote.
bool next_xml_attribute(std::string_view text, std::size_t& pos, XmlAttribute& out) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  if (pos >= text.size()) return false;
  // name, optional white space, "=", optional white space, a quoted value
  const std::size_t eq = text.find('=', pos);
  if (eq == std::string_view::npos) return false;
  std::size_t name_end = eq;
  while (name_end > pos && is_space(text[name_end - 1])) --name_end;
  const std::string_view name = text.substr(pos, name_end - pos);
  if (name.empty()) return false;
  // White space inside the name means an earlier word had no "=": in `a b="1"` the text before the
  // "=" is "a b", which is refused.
  for (const char c : name)
    if (is_space(c)) return false;
  std::size_t at = eq + 1;
  while (at < text.size() && is_space(text[at])) ++at;
  if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return false;
  const char quote = text[at++];
  const std::size_t close = text.find(quote, at);
  if (close == std::string_view::npos) return false;
  out = XmlAttribute{name, text.substr(at, close - at)};
  pos = close + 1;
  return true;
}

// The view returned points into `raw` or into `scratch`, so it holds only while both stay alive
// and unchanged.
std::optional<std::string_view> xml_attribute_value(std::string_view raw, std::string& scratch) {
  bool plain = true;  // ASCII without references: the value as written
  for (const char c : raw) {
    if (c == '&' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) return raw;
  // Non-ASCII without references needs only the UTF-8 check, and the bytes can still be returned
  // in place.
  if (raw.find('&') == std::string_view::npos) {
    if (!unicode::is_valid_utf8(raw)) return std::nullopt;
    return raw;
  }
  auto unescaped = xml_unescape(raw);
  if (!unescaped) return std::nullopt;
  scratch = std::move(*unescaped);
  return std::string_view(scratch);
}

std::optional<std::string> xml_unescape(std::string_view raw) {
  if (!unicode::is_valid_utf8(raw)) return std::nullopt;
  std::string out;
  if (unescape_into(raw, out)) return std::nullopt;
  return out;
}

// ---- events ----

std::string_view XmlEvent::prefix() const { return name.substr(0, name.size() - local.size()); }

std::string_view XmlEvent::raw_attribute_text() const {
  if (!is_tag()) return {};
  const std::size_t start = 1 + name.size();
  const std::size_t close = kind == XmlEventKind::empty_tag ? 2 : 1;
  // Keeps the subtraction below from wrapping when `raw` is too short for its name and brackets.
  // For `<c r="A1"/>`, 11 bytes, start is 2 and close is 2, which leaves the 7 bytes ` r="A1"`.
  if (raw.size() < start + close) return {};
  return raw.substr(start, raw.size() - start - close);
}

std::vector<XmlAttribute> XmlEvent::attributes() const {
  std::vector<XmlAttribute> out;
  const std::string_view text = raw_attribute_text();
  std::size_t pos = 0;
  XmlAttribute a;
  while (next_xml_attribute(text, pos, a)) out.push_back(a);
  return out;
}

std::optional<std::string_view> XmlEvent::raw_attribute(std::string_view qualified_name) const {
  const std::string_view text = raw_attribute_text();
  std::size_t pos = 0;
  XmlAttribute a;
  while (next_xml_attribute(text, pos, a))
    if (a.name == qualified_name) return a.raw_value;
  return std::nullopt;
}

// A missing attribute and one that cannot be decoded both come back absent; raw_attribute() tells
// them apart.
std::optional<std::string> XmlEvent::attribute(std::string_view qualified_name) const {
  const auto raw_value = raw_attribute(qualified_name);
  if (!raw_value) return std::nullopt;
  std::string scratch;
  const auto value = xml_attribute_value(*raw_value, scratch);
  if (!value) return std::nullopt;
  // Copied because the view may point into the local `scratch`.
  return std::string(*value);
}

Result<std::string> XmlEvent::decoded_text() const {
  if (kind == XmlEventKind::cdata) {
    // "<![CDATA[" takes 9 bytes and "]]>" 3, hence 12. References are not unescaped here: in CDATA
    // "&" is an ordinary character.
    const std::string_view content = raw.substr(9, raw.size() - 12);
    if (auto bad = unicode::first_invalid_utf8(content))
      return fail(fmt::format("invalid UTF-8 at byte {}", offset + 9 + *bad));
    return std::string(content);
  }
  if (kind != XmlEventKind::text) return std::string();
  if (auto bad = unicode::first_invalid_utf8(raw))
    return fail(fmt::format("invalid UTF-8 at byte {}", offset + *bad));
  std::string out;
  if (const auto amp = unescape_into(raw, out)) {
    // The message quotes the reference through its ";", or just the "&" when none follows. In "a
    // &foo; b" the "&" is at 2 and the ";" at 6, so 5 bytes are quoted.
    const std::size_t semi = raw.find(';', *amp);
    const std::string_view ref = raw.substr(*amp, semi == std::string_view::npos ? 1 : semi - *amp + 1);
    return fail(fmt::format("unknown or malformed reference '{}' at byte {}", ref, offset + *amp));
  }
  return out;
}

// ---- the reader ----

XmlPullReader::XmlPullReader(std::string_view input, XmlPullOptions options)
    : input_(input), options_(options) {}

// Stores the error as well as returning it, which is how next() can repeat it.
tl::unexpected<Error> XmlPullReader::error_at(std::string_view what, std::size_t offset) {
  failed_ = Error(fmt::format("{} at byte {}", what, offset));
  return fail(*failed_);
}

Result<XmlEvent> XmlPullReader::next() {
  if (failed_) return fail(*failed_);
  if (pos_ >= input_.size()) {
    // Names the innermost open element, the last one pushed.
    if (options_.unclosed_is_error && !open_.empty())
      return error_at(fmt::format("unclosed element <{}>", open_.back()), input_.size());
    return XmlEvent{XmlEventKind::end_of_document, {}, input_.size(), {}, {}};
  }
  if (input_[pos_] == '<') return read_markup();
  const std::size_t start = pos_;
  const std::size_t lt = input_.find('<', pos_);
  pos_ = lt == std::string_view::npos ? input_.size() : lt;
  return XmlEvent{XmlEventKind::text, input_.substr(start, pos_ - start), start, {}, {}};
}

Result<XmlEvent> XmlPullReader::read_declaration_like(std::size_t start) {
  const auto event = [&](XmlEventKind kind, std::size_t end) {
    pos_ = end;
    return XmlEvent{kind, input_.substr(start, end - start), start, {}, {}};
  };
  if (starts_with_at(input_, start, "<!--")) {
    // Searching after the opening four bytes keeps "<!-->" from closing itself with its own
    // dashes.
    const std::size_t end = input_.find("-->", start + 4);
    if (end == std::string_view::npos) return error_at("unclosed comment", start);
    return event(XmlEventKind::comment, end + 3);
  }
  if (starts_with_at(input_, start, "<![CDATA[")) {
    const std::size_t end = input_.find("]]>", start + 9);
    if (end == std::string_view::npos) return error_at("unclosed CDATA section", start);
    if (open_.empty()) return error_at("CDATA section outside the root element", start);
    return event(XmlEventKind::cdata, end + 3);
  }
  if (starts_with_at(input_, start, "<!DOCTYPE")) {
    // Skipped unread, internal subset included: quoted texts and nested markup may hold ">".
    std::size_t pos = start + 9;
    int brackets = 0;
    char quote = 0;
    for (; pos < input_.size(); ++pos) {
      const char c = input_[pos];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        // A ">" ends the declaration only outside quotes and brackets. In `<!DOCTYPE a [<!ENTITY b
        // "x>">]>` the first is quoted, the second lies inside the brackets, and the third ends
        // it.
        return event(XmlEventKind::doctype, pos + 1);
      }
    }
    return error_at("unclosed document type declaration", start);
  }
  if (input_[start + 1] == '!') return error_at("unknown markup", start);
  const std::size_t end = input_.find("?>", start + 2);
  if (end == std::string_view::npos) return error_at("unclosed processing instruction", start);
  const std::size_t target_end = name_end(input_, start + 2);
  // The whole target is compared, so "<?xml-stylesheet" counts as a processing instruction, not as
  // the declaration.
  const std::string_view target = input_.substr(start + 2, target_end - start - 2);
  return event(target == "xml" ? XmlEventKind::declaration : XmlEventKind::processing_instruction, end + 2);
}

Result<XmlEvent> XmlPullReader::read_markup() {
  const std::size_t start = pos_;
  const auto event = [&](XmlEventKind kind, std::size_t end, std::string_view name = {}) {
    pos_ = end;
    const std::size_t colon = name.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return XmlEvent{kind, input_.substr(start, end - start), start, name, local};
  };
  // A "<" as the very last byte gets '\0' here and ends below as a tag without a name.
  const char second = start + 1 < input_.size() ? input_[start + 1] : '\0';
  if (second == '!' || second == '?') return read_declaration_like(start);
  if (second == '/') {
    const std::size_t gt = input_.find('>', start + 2);
    if (gt == std::string_view::npos) return error_at("unclosed end tag", start);
    const std::size_t end_of_name = name_end(input_, start + 2);
    const std::string_view name = input_.substr(start + 2, std::min(end_of_name, gt) - start - 2);
    // Only white space may stand between the name and ">", so "</a >" passes and "</a b>" does
    // not.
    for (std::size_t i = start + 2 + name.size(); i < gt; ++i)
      if (!is_space(input_[i])) return error_at("malformed end tag", start);
    if (name.empty()) return error_at("end tag without a name", start);
    if (open_.empty()) return error_at(fmt::format("unexpected end tag </{}>", name), start);
    // Qualified names are compared as written, so the prefix must match too.
    if (open_.back() != name)
      return error_at(fmt::format("end tag </{}> does not match start tag <{}>", name, open_.back()), start);
    // Popped before the event is returned, so depth() no longer counts the element once its end
    // tag is seen.
    open_.pop_back();
    return event(XmlEventKind::end_tag, gt + 1, name);
  }
  // A start or empty-element tag: its end is the first ">" outside quoted attribute values.
  const std::size_t end_of_name = name_end(input_, start + 1);
  const std::string_view name = input_.substr(start + 1, end_of_name - start - 1);
  if (name.empty()) return error_at("tag without a name", start);
  char quote = 0;
  for (std::size_t pos = end_of_name; pos < input_.size(); ++pos) {
    const char c = input_[pos];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      // A "<" outside quotes means the tag broke off before its ">"; the error gives the offset
      // where the tag began.
      return error_at(fmt::format("unclosed tag <{}>", name), start);
    } else if (c == '>') {
      if (input_[pos - 1] == '/' && pos - 1 >= end_of_name)
        return event(XmlEventKind::empty_tag, pos + 1, name);
      // Only start tags are pushed; an empty-element tag has no end tag to pop it and leaves
      // depth() unchanged.
      open_.push_back(name);
      return event(XmlEventKind::start_tag, pos + 1, name);
    }
  }
  return error_at(fmt::format("unclosed tag <{}>", name), start);
}

}  // namespace tarvo::documents
