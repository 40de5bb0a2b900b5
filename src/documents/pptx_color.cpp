/*
 * Rewrites the XML parts of a pptx package so that preset, scRGB and HSL colours become srgbClr
 * elements and a paragraph's default run properties are copied into its runs.
 * normalize_pptx_colors walks the zip entries in order; a part holding one of the marker names
 * goes through normalize_part, and other content is carried over. There color_pass reads events
 * and hands each to DefaultRunPass, which appends to the output, so both rewrites take one walk.
 * Either pass can also be run alone, through rewrite_color_elements or
 * inherit_default_run_properties. An error in one entry fails the whole package.
 */
#include "documents/pptx_color.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"
#include "documents/pptx_zip.h"
#include "documents/xml_pull.h"

namespace tarvo::documents {

namespace {

constexpr std::string_view kUnbalanced = "Unbalanced DrawingML XML";
constexpr std::string_view kBadName = "Invalid DrawingML color element name";
constexpr std::string_view kUnclosedDefault = "Unclosed DrawingML defRPr element";

// The clamp comes after scaling and rounding, so a value slightly outside 0 to 1 lands on 0 or 255
// and the cast stays in range.
std::uint8_t channel_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(255.0 * v), 0.0, 255.0));
}

// from_chars takes a minus sign but no plus, so one leading plus is stripped by hand; without the
// check after it, "+-5" would read as -5. The whole text must be used up, so "12%" and values
// beyond 64 bits give none.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Attributes are taken as written (no references resolved) and must be UTF-8.
std::optional<std::string_view> written_attribute(const XmlEvent& tag, std::string_view name) {
  auto value = tag.raw_attribute(name);
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The three integers a colour element needs, or none when one is missing or no integer.
std::optional<std::array<std::int64_t, 3>> integer_attributes(const XmlEvent& tag,
                                                              const std::array<std::string_view, 3>& names) {
  std::array<std::int64_t, 3> values{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto text = written_attribute(tag, names[i]);
    auto value = text ? parse_i64(*text) : std::nullopt;
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return values;
}

// Whether the text starts with an upper-case letter (ASCII or any other that has a lower-case form).
bool starts_upper(std::string_view text) {
  if (text.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first < 0x80) return first >= 'A' && first <= 'Z';
  // The first character may take several bytes, and next_scalar moves pos past it. A letter
  // without case equals both of its forms, so the second comparison keeps it from counting as
  // upper-case.
  std::size_t pos = 0;
  unicode::next_scalar(text, pos);
  const std::string_view letter = text.substr(0, pos);
  return unicode::to_upper(letter) == letter && unicode::to_lower(letter) != letter;
}

// None stands both for an element that is not one of these colours and for a colour with missing
// or unreadable attributes; in either case color_pass leaves the element as it is.
std::optional<Rgb> color_of(const XmlEvent& tag) {
  const std::string_view local = tag.local_name();
  if (local == "prstClr") {
    auto val = written_attribute(tag, "val");
    if (!val) return std::nullopt;
    return preset_color_rgb(*val);
  }
  if (local == "scrgbClr") {
    auto rgb = integer_attributes(tag, {"r", "g", "b"});
    if (!rgb) return std::nullopt;
    return scrgb_to_srgb((*rgb)[0], (*rgb)[1], (*rgb)[2]);
  }
  if (local == "hslClr") {
    auto hsl = integer_attributes(tag, {"hue", "sat", "lum"});
    if (!hsl) return std::nullopt;
    return hsl_to_srgb((*hsl)[0], (*hsl)[1], (*hsl)[2]);
  }
  return std::nullopt;
}

// The replacement for a colour tag: prefix + "srgbClr" with only "val", of the same kind.
struct Replacement {
  std::string tag;
  std::string name;
};

std::optional<Replacement> color_element_to_srgb(const XmlEvent& tag) {
  const auto rgb = color_of(tag);
  if (!rgb) return std::nullopt;
  Replacement out;
  // The prefix is joined without a separator, so it has to carry its own colon, and keeping it
  // leaves the new element in the old one's namespace. With prefix "a:" and the colour 255, 0, 0
  // the result is a:srgbClr with val FF0000. Child elements are separate events and are kept.
  out.name = std::string(tag.prefix()) + "srgbClr";
  out.tag = fmt::format("<{} val=\"{:02X}{:02X}{:02X}\"{}", out.name, (*rgb)[0], (*rgb)[1], (*rgb)[2],
                        tag.kind == XmlEventKind::empty_tag ? "/>" : ">");
  return out;
}

// Unclosed elements are left for the passes to report, as they track the open elements themselves
// and have their own error texts.
XmlPullReader pass_reader(std::string_view part) { return XmlPullReader(part, {.unclosed_is_error = false}); }

// A plain substring search, which may also hit in text or in a longer name; that only costs a
// needless walk. A part without a hit is not parsed at all, so malformed XML in it raises no error
// here.
bool has_marker(std::string_view part) {
  for (std::string_view marker : {"prstClr", "scrgbClr", "hslClr", "defRPr"})
    if (part.find(marker) != std::string_view::npos) return true;
  return false;
}

bool is_drawingml_part(std::string_view name) { return name.starts_with("ppt/") && name.ends_with(".xml"); }

}  // namespace

std::optional<Rgb> preset_color_rgb(std::string_view name) {
  std::string css(name);
  const auto expand = [&](std::string_view short_form, std::string_view long_form) {
    // The capital after the short form tells an abbreviation from a full name: "dkBlue" becomes
    // "darkBlue", while "mediumBlue" also starts with "med" but goes on with a small letter and
    // stays as it is.
    if (name.starts_with(short_form) && starts_upper(name.substr(short_form.size()))) {
      css = std::string(long_form) + std::string(name.substr(short_form.size()));
      return true;
    }
    return false;
  };
  (void)(expand("dk", "dark") || expand("lt", "light") || expand("med", "medium"));
  return parse_css_color(css);
}

// The inputs are linear light in 1/100000, clamped to 0 through 100000. The sRGB curve is a
// straight line near black and a power above it: 50000 is 0.5 linear, encodes to about 0.735 and
// ends as 188, not 128.
Rgb scrgb_to_srgb(std::int64_t r, std::int64_t g, std::int64_t b) {
  const auto encode = [](std::int64_t x) {
    double v = std::clamp(static_cast<double>(x) / 100000.0, 0.0, 1.0);
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return channel_byte(v);
  };
  return {encode(r), encode(g), encode(b)};
}

Rgb hsl_to_srgb(std::int64_t hue, std::int64_t sat, std::int64_t lum) {
  // Hue counts 60000ths of a degree and wraps round the circle. fmod keeps the sign, so -3600000,
  // or -60 degrees, has to be lifted to 300.
  double h = std::fmod(static_cast<double>(hue) / 60000.0, 360.0);
  if (h < 0) h += 360.0;
  const double sector = std::min(h / 60.0, std::nextafter(6.0, 0.0));
  const double s = std::clamp(static_cast<double>(sat) / 100000.0, 0.0, 1.0);
  const double l = std::clamp(static_cast<double>(lum) / 100000.0, 0.0, 1.0);
  // c is the spread between the largest and the smallest channel, x the middle channel before the
  // shift, and m the amount that lifts all three to the wanted lightness. Hue 0, sat 50000 and lum
  // 50000 give c 0.5, x 0 and m 0.25, so the channels are 0.75, 0.25 and 0.25, or 191, 64 and 64.
  const double c = (1.0 - std::fabs(2.0 * l - 1.0)) * s;
  const double x = c * (1.0 - std::fabs(std::fmod(sector, 2.0) - 1.0));
  const double m = l - c / 2.0;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(sector)) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  return {channel_byte(r + m), channel_byte(g + m), channel_byte(b + m)};
}

namespace {

constexpr std::string_view kSrgbLocalName = "srgbClr";

// One event as the colour pass hands it on: for a replaced colour tag, the new tag's bytes and name.
struct PassEvent {
  XmlEventKind kind;
  // DefaultRunPass keeps this view on its stack beyond the call, so it must not point into a
  // temporary string; replaced tags use a constant for it.
  std::string_view local;
  std::string_view prefix;
  // For a replaced tag these bytes belong to color_pass and are gone or overwritten after the sink
  // returns, so a sink has to copy what it needs.
  std::string_view raw;
  std::string_view attribute_text;  // tags only: the bytes between name and ">" (for defRPr)
};

PassEvent pass_event(const XmlEvent& e) {
  const bool tag = e.is_tag() || e.kind == XmlEventKind::end_tag;
  return {e.kind, tag ? e.local_name() : std::string_view(), tag ? e.prefix() : std::string_view(), e.raw,
          e.is_tag() ? e.raw_attribute_text() : std::string_view()};
}

// The first pass over one part: colour elements become srgbClr, every other event passes unchanged.
template <class Sink>
Status color_pass(std::string_view part, Sink&& sink) {
  XmlPullReader reader = pass_reader(part);
  // For each open element: empty when its end tag passes as read, else the name that end tag takes.
  std::vector<std::string> stack;
  std::string end_tag;
  for (;;) {
    auto event = reader.next();
    if (!event) return fail(event.error().message());
    switch (event->kind) {
      case XmlEventKind::end_of_document:
        if (!stack.empty()) return fail(std::string(kUnbalanced));
        return {};
      case XmlEventKind::start_tag:
      case XmlEventKind::empty_tag: {
        auto replacement = color_element_to_srgb(*event);
        if (!replacement) {
          // Each start tag pushes one entry, replaced or not, because the entries are paired with
          // end tags by depth alone. An empty tag has no end tag and pushes nothing.
          if (event->kind == XmlEventKind::start_tag) stack.emplace_back();
          if (auto fed = sink(pass_event(*event)); !fed) return fed;
          break;
        }
        if (!unicode::is_valid_utf8(replacement->name)) return fail(std::string(kBadName));
        if (auto fed = sink(PassEvent{event->kind, kSrgbLocalName, event->prefix(), replacement->tag, {}});
            !fed)
          return fed;
        if (event->kind == XmlEventKind::start_tag) stack.push_back(std::move(replacement->name));
        break;
      }
      case XmlEventKind::end_tag: {
        if (stack.empty()) return fail(std::string(kUnbalanced));
        Status fed;
        if (stack.back().empty()) {
          fed = sink(pass_event(*event));
        } else {
          // Built from the name saved at the start tag, so that both tags of a replaced element
          // agree.
          end_tag = "</" + stack.back() + ">";
          fed = sink(PassEvent{XmlEventKind::end_tag, kSrgbLocalName, event->prefix(), end_tag, {}});
        }
        if (!fed) return fed;
        stack.pop_back();
        break;
      }
      default:
        if (auto fed = sink(pass_event(*event)); !fed) return fed;
        break;
    }
  }
}

// The second pass: a paragraph's default run properties (pPr/defRPr) become the first rPr of each of its
// runs. Fed event by event, from a reader or straight from the colour pass.
class DefaultRunPass {
 public:
  explicit DefaultRunPass(std::string& out) : out_(out) {}

  Status feed(const PassEvent& e) {
    // The event is copied before anything else, even inside a captured defRPr, so the original
    // stays in place. This order also puts the inserted properties directly after the run's start
    // tag.
    out_.append(e.raw);
    if (capture_depth_ > 0) return feed_capture(e);
    switch (e.kind) {
      case XmlEventKind::start_tag:
        if (e.local == "p") {
          stack_.push_back(e.local);
          in_paragraph_ = true;
          captured_.reset();
        } else if (in_paragraph_ && e.local == "defRPr" && top_is("pPr")) {
          // Nothing is pushed for the defRPr: its content is captured up to its matching end.
          capture_ = run_properties_from_default(e, false);
          capture_prefix_ = std::string(e.prefix);
          capture_depth_ = 1;
        } else if (in_paragraph_ && e.local == "r" && top_is("p")) {
          // Runs that come before the defRPr, or that sit in a paragraph without one, get nothing.
          if (captured_) out_.append(*captured_);
          stack_.push_back(e.local);
        } else {
          stack_.push_back(e.local);
        }
        break;
      case XmlEventKind::empty_tag:
        // An empty defRPr is complete at once. Starting a capture for it would wait for an end tag
        // that does not come and swallow the events that follow.
        if (in_paragraph_ && e.local == "defRPr" && top_is("pPr"))
          captured_ = run_properties_from_default(e, true);
        break;
      case XmlEventKind::end_tag:
        if (stack_.empty()) return fail(std::string(kUnbalanced));
        stack_.pop_back();
        if (e.local == "p") {
          // Dropped here so that the defaults cannot leak into a later paragraph that sets none.
          captured_.reset();
          in_paragraph_ = false;
        }
        break;
      default:
        break;
    }
    return {};
  }

  // To be called once the events end, as feed cannot tell that an element will stay open. An open
  // capture is tested first because it has the more exact text.
  Status finish() const {
    if (capture_depth_ > 0) return fail(std::string(kUnclosedDefault));
    if (!stack_.empty()) return fail(std::string(kUnbalanced));
    return {};
  }

 private:
  Status feed_capture(const PassEvent& e) {
    if (e.kind == XmlEventKind::start_tag) ++capture_depth_;
    // The depth falls only on end tags, through the short circuit. With the defRPr at 1, an inner
    // solidFill takes it to 2 and back to 1, and both of its tags are copied; the defRPr's own end
    // reaches 0 and is written as rPr instead.
    if (e.kind == XmlEventKind::end_tag && --capture_depth_ == 0) {
      capture_.append("</").append(capture_prefix_).append("rPr>");
      captured_ = std::move(capture_);
      capture_.clear();
    } else {
      capture_.append(e.raw);
    }
    return {};
  }

  // A defRPr tag renamed to rPr, its attributes copied as written.
  static std::string run_properties_from_default(const PassEvent& e, bool empty) {
    std::string tag = "<";
    tag.append(e.prefix).append("rPr").append(e.attribute_text).append(empty ? "/>" : ">");
    return tag;
  }

  bool top_is(std::string_view name) const { return !stack_.empty() && stack_.back() == name; }

  std::string& out_;
  std::vector<std::string_view> stack_;  // local names of the open elements
  bool in_paragraph_ = false;
  std::optional<std::string> captured_;
  int capture_depth_ = 0;
  std::string capture_;
  std::string capture_prefix_;
};

// Both passes in one walk: the colour pass's events go straight into the run pass, as if the run pass
// read the colour pass's output.
Result<std::string> normalize_part(std::string_view part) {
  std::string out;
  out.reserve(part.size() + part.size() / 8);
  DefaultRunPass runs(out);
  if (auto walked = color_pass(part, [&](const PassEvent& e) { return runs.feed(e); }); !walked)
    return fail(walked.error());
  if (auto finished = runs.finish(); !finished) return fail(finished.error());
  return out;
}

}  // namespace

Result<std::string> rewrite_color_elements(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  auto walked = color_pass(part, [&](const PassEvent& e) -> Status {
    out.append(e.raw);
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

Result<std::string> inherit_default_run_properties(std::string_view part) {
  XmlPullReader reader = pass_reader(part);
  std::string out;
  out.reserve(part.size());
  DefaultRunPass runs(out);
  for (;;) {
    auto event = reader.next();
    if (!event) return fail(event.error().message());
    if (event->kind == XmlEventKind::end_of_document) break;
    if (auto fed = runs.feed(pass_event(*event)); !fed) return fail(fed.error());
  }
  if (auto finished = runs.finish(); !finished) return fail(finished.error());
  return out;
}

Result<std::string> normalize_pptx_colors(std::string_view package) {
  auto reader = PptxZipReader::open(package);
  if (!reader) return fail("Cannot read PPTX color data: " + reader.error().full_text());
  // Sized to the input with room for the copied run properties, so that a grown deck is not copied whole
  // into a larger buffer near its end.
  PptxZipWriter writer(package.size() + package.size() / 8, std::time(nullptr));
  const std::uint64_t count = (*reader)->entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    // next() moves the reader on, and copy_raw and read_content work on the entry it has reached,
    // so an entry must be dealt with before the following call.
    auto entry = (*reader)->next();
    if (!entry) return fail("Cannot read PPTX entry: " + entry.error().full_text());
    const std::string& name = entry->name;
    if (entry->is_directory()) {
      if (auto added = writer.add_directory(name); !added)
        return fail("Cannot copy PPTX directory: " + added.error().full_text());
      continue;
    }
    if (!is_drawingml_part(name)) {
      if (auto copied = writer.copy_raw(**reader); !copied)
        return fail("Cannot copy PPTX entry '" + name + "': " + copied.error().full_text());
      continue;
    }
    // The declared size is tested before the content is read into memory.
    if (entry->uncompressed_size > kPptxXmlEntryLimit)
      return fail("PPTX XML entry '" + name + "' exceeds the 32 MB preview limit");
    auto content = (*reader)->read_content();
    if (!content) return fail("Cannot read PPTX entry '" + name + "': " + content.error().full_text());
    std::string bytes = std::move(*content);
    // A part without markers is still written afresh from its content, unlike the entries above
    // that are copied raw.
    if (has_marker(bytes)) {
      auto rewritten = normalize_part(bytes);
      if (!rewritten)
        return fail("Cannot normalize colors in '" + name + "': " + rewritten.error().message());
      bytes = std::move(*rewritten);
    }
    if (auto started = writer.start_entry(name); !started)
      return fail("Cannot copy PPTX entry: " + started.error().full_text());
    if (auto written = writer.write_entry(bytes); !written)
      return fail("Cannot write normalized PPTX entry: " + written.error().full_text());
  }
  auto finished = writer.finish();
  if (!finished) return fail("Cannot finalize normalized PPTX: " + finished.error().full_text());
  return std::move(*finished);
}

}  // namespace tarvo::documents
