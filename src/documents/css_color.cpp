#include "documents/css_color.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "common/digits.h"
#include "common/unicode.h"

namespace tarvo::documents {

namespace {

struct NamedColor {
  std::string_view name;
  std::uint32_t rgb;
};

// Sorted by name for the binary search; "transparent" reads as black with the alpha dropped.
constexpr NamedColor kNamedColors[] = {
    {"aliceblue", 0xF0F8FF},
    {"antiquewhite", 0xFAEBD7},
    {"aqua", 0x00FFFF},
    {"aquamarine", 0x7FFFD4},
    {"azure", 0xF0FFFF},
    {"beige", 0xF5F5DC},
    {"bisque", 0xFFE4C4},
    {"black", 0x000000},
    {"blanchedalmond", 0xFFEBCD},
    {"blue", 0x0000FF},
    {"blueviolet", 0x8A2BE2},
    {"brown", 0xA52A2A},
    {"burlywood", 0xDEB887},
    {"cadetblue", 0x5F9EA0},
    {"chartreuse", 0x7FFF00},
    {"chocolate", 0xD2691E},
    {"coral", 0xFF7F50},
    {"cornflowerblue", 0x6495ED},
    {"cornsilk", 0xFFF8DC},
    {"crimson", 0xDC143C},
    {"cyan", 0x00FFFF},
    {"darkblue", 0x00008B},
    {"darkcyan", 0x008B8B},
    {"darkgoldenrod", 0xB8860B},
    {"darkgray", 0xA9A9A9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xA9A9A9},
    {"darkkhaki", 0xBDB76B},
    {"darkmagenta", 0x8B008B},
    {"darkolivegreen", 0x556B2F},
    {"darkorange", 0xFF8C00},
    {"darkorchid", 0x9932CC},
    {"darkred", 0x8B0000},
    {"darksalmon", 0xE9967A},
    {"darkseagreen", 0x8FBC8F},
    {"darkslateblue", 0x483D8B},
    {"darkslategray", 0x2F4F4F},
    {"darkslategrey", 0x2F4F4F},
    {"darkturquoise", 0x00CED1},
    {"darkviolet", 0x9400D3},
    {"deeppink", 0xFF1493},
    {"deepskyblue", 0x00BFFF},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1E90FF},
    {"firebrick", 0xB22222},
    {"floralwhite", 0xFFFAF0},
    {"forestgreen", 0x228B22},
    {"fuchsia", 0xFF00FF},
    {"gainsboro", 0xDCDCDC},
    {"ghostwhite", 0xF8F8FF},
    {"gold", 0xFFD700},
    {"goldenrod", 0xDAA520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xADFF2F},
    {"grey", 0x808080},
    {"honeydew", 0xF0FFF0},
    {"hotpink", 0xFF69B4},
    {"indianred", 0xCD5C5C},
    {"indigo", 0x4B0082},
    {"ivory", 0xFFFFF0},
    {"khaki", 0xF0E68C},
    {"lavender", 0xE6E6FA},
    {"lavenderblush", 0xFFF0F5},
    {"lawngreen", 0x7CFC00},
    {"lemonchiffon", 0xFFFACD},
    {"lightblue", 0xADD8E6},
    {"lightcoral", 0xF08080},
    {"lightcyan", 0xE0FFFF},
    {"lightgoldenrodyellow", 0xFAFAD2},
    {"lightgray", 0xD3D3D3},
    {"lightgreen", 0x90EE90},
    {"lightgrey", 0xD3D3D3},
    {"lightpink", 0xFFB6C1},
    {"lightsalmon", 0xFFA07A},
    {"lightseagreen", 0x20B2AA},
    {"lightskyblue", 0x87CEFA},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xB0C4DE},
    {"lightyellow", 0xFFFFE0},
    {"lime", 0x00FF00},
    {"limegreen", 0x32CD32},
    {"linen", 0xFAF0E6},
    {"magenta", 0xFF00FF},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66CDAA},
    {"mediumblue", 0x0000CD},
    {"mediumorchid", 0xBA55D3},
    {"mediumpurple", 0x9370DB},
    {"mediumseagreen", 0x3CB371},
    {"mediumslateblue", 0x7B68EE},
    {"mediumspringgreen", 0x00FA9A},
    {"mediumturquoise", 0x48D1CC},
    {"mediumvioletred", 0xC71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xF5FFFA},
    {"mistyrose", 0xFFE4E1},
    {"moccasin", 0xFFE4B5},
    {"navajowhite", 0xFFDEAD},
    {"navy", 0x000080},
    {"oldlace", 0xFDF5E6},
    {"olive", 0x808000},
    {"olivedrab", 0x6B8E23},
    {"orange", 0xFFA500},
    {"orangered", 0xFF4500},
    {"orchid", 0xDA70D6},
    {"palegoldenrod", 0xEEE8AA},
    {"palegreen", 0x98FB98},
    {"paleturquoise", 0xAFEEEE},
    {"palevioletred", 0xDB7093},
    {"papayawhip", 0xFFEFD5},
    {"peachpuff", 0xFFDAB9},
    {"peru", 0xCD853F},
    {"pink", 0xFFC0CB},
    {"plum", 0xDDA0DD},
    {"powderblue", 0xB0E0E6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xFF0000},
    {"rosybrown", 0xBC8F8F},
    {"royalblue", 0x4169E1},
    {"saddlebrown", 0x8B4513},
    {"salmon", 0xFA8072},
    {"sandybrown", 0xF4A460},
    {"seagreen", 0x2E8B57},
    {"seashell", 0xFFF5EE},
    {"sienna", 0xA0522D},
    {"silver", 0xC0C0C0},
    {"skyblue", 0x87CEEB},
    {"slateblue", 0x6A5ACD},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xFFFAFA},
    {"springgreen", 0x00FF7F},
    {"steelblue", 0x4682B4},
    {"tan", 0xD2B48C},
    {"teal", 0x008080},
    {"thistle", 0xD8BFD8},
    {"tomato", 0xFF6347},
    {"transparent", 0x000000},
    {"turquoise", 0x40E0D0},
    {"violet", 0xEE82EE},
    {"wheat", 0xF5DEB3},
    {"white", 0xFFFFFF},
    {"whitesmoke", 0xF5F5F5},
    {"yellow", 0xFFFF00},
    {"yellowgreen", 0x9ACD32},
};

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_css(std::string_view text) {
  while (!text.empty() && is_css_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_css_space(text.back())) text.remove_suffix(1);
  return text;
}

Rgb from_packed(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

std::uint8_t to_byte(double v) {
  const double r = std::round(std::clamp(v, 0.0, 255.0));
  return static_cast<std::uint8_t>(r);
}

std::optional<Rgb> named(std::string_view text) {
  const std::string key = unicode::ascii_lower(text);
  const auto* end = std::end(kNamedColors);
  const auto* it = std::lower_bound(std::begin(kNamedColors), end, key,
                                    [](const NamedColor& c, const std::string& k) { return c.name < k; });
  if (it == end || it->name != key) return std::nullopt;
  return from_packed(it->rgb);
}

std::optional<Rgb> hex(std::string_view digits) {
  for (char c : digits)
    if (hex_value(c) < 0) return std::nullopt;
  if (digits.size() == 3 || digits.size() == 4) {
    Rgb out{};
    for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(hex_value(digits[i]) * 17);
    return out;
  }
  if (digits.size() == 6 || digits.size() == 8) {
    Rgb out{};
    for (int i = 0; i < 3; ++i)
      out[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
    return out;
  }
  return std::nullopt;
}

// One argument of a colour function: a number with an optional unit ("%", or an angle unit for hues).
struct Arg {
  double value = 0;
  std::string unit;
};

std::optional<Arg> parse_arg(std::string_view text) {
  text = trim_css(text);
  if (text.empty()) return std::nullopt;
  std::size_t unit_at = 0;
  while (unit_at < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[unit_at])) || text[unit_at] == '.' ||
          text[unit_at] == '-' || text[unit_at] == '+' ||
          ((text[unit_at] == 'e' || text[unit_at] == 'E') && unit_at > 0 && unit_at + 1 < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[unit_at + 1])) || text[unit_at + 1] == '-' ||
            text[unit_at + 1] == '+'))))
    ++unit_at;
  std::string number(text.substr(0, unit_at));
  if (!number.empty() && number[0] == '+') number.erase(0, 1);
  Arg arg;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), arg.value);
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(arg.value))
    return std::nullopt;
  arg.unit = unicode::ascii_lower(text.substr(unit_at));
  return arg;
}

// "a, b, c[, d]" or "a b c[ / d]" into the three colour arguments (the alpha is checked and dropped).
std::optional<std::vector<Arg>> parse_args(std::string_view body) {
  std::vector<std::string_view> parts;
  const bool commas = body.find(',') != std::string_view::npos;
  if (commas) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t comma = body.find(',', pos);
      parts.push_back(
          body.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  } else {
    std::string_view main = body;
    std::string_view alpha;
    const std::size_t slash = body.find('/');
    if (slash != std::string_view::npos) {
      main = body.substr(0, slash);
      alpha = body.substr(slash + 1);
      if (trim_css(alpha).empty()) return std::nullopt;
    }
    std::size_t pos = 0;
    while (pos < main.size()) {
      while (pos < main.size() && is_css_space(main[pos])) ++pos;
      if (pos >= main.size()) break;
      std::size_t end = pos;
      while (end < main.size() && !is_css_space(main[end])) ++end;
      parts.push_back(main.substr(pos, end - pos));
      pos = end;
    }
    if (parts.size() != 3) return std::nullopt;
    if (!alpha.empty()) parts.push_back(alpha);
  }
  std::vector<Arg> args;
  for (const auto& p : parts) {
    auto a = parse_arg(p);
    if (!a) return std::nullopt;
    args.push_back(std::move(*a));
  }
  if (args.size() == 4 && !args[3].unit.empty() && args[3].unit != "%") return std::nullopt;
  args.resize(3);
  return args;
}

std::optional<Rgb> rgb_function(const std::vector<Arg>& args) {
  Rgb out{};
  for (int i = 0; i < 3; ++i) {
    const Arg& a = args[static_cast<std::size_t>(i)];
    if (a.unit == "%")
      out[static_cast<std::size_t>(i)] = to_byte(a.value * 255.0 / 100.0);
    else if (a.unit.empty())
      out[static_cast<std::size_t>(i)] = to_byte(a.value);
    else
      return std::nullopt;
  }
  return out;
}

std::optional<Rgb> hsl_function(const std::vector<Arg>& args) {
  double hue = args[0].value;
  const std::string& u = args[0].unit;
  if (u == "rad")
    hue = hue * 180.0 / M_PI;
  else if (u == "grad")
    hue = hue * 0.9;
  else if (u == "turn")
    hue = hue * 360.0;
  else if (!u.empty() && u != "deg")
    return std::nullopt;
  if (args[1].unit != "%" || args[2].unit != "%") return std::nullopt;
  hue = std::fmod(hue, 360.0);
  if (hue < 0) hue += 360.0;
  const double s = std::clamp(args[1].value / 100.0, 0.0, 1.0);
  const double l = std::clamp(args[2].value / 100.0, 0.0, 1.0);
  const auto channel = [&](double n) {
    const double k = std::fmod(n + hue / 30.0, 12.0);
    const double a = s * std::min(l, 1.0 - l);
    return l - a * std::max(-1.0, std::min({k - 3.0, 9.0 - k, 1.0}));
  };
  return Rgb{to_byte(channel(0) * 255.0), to_byte(channel(8) * 255.0), to_byte(channel(4) * 255.0)};
}

}  // namespace

std::optional<Rgb> parse_css_color(std::string_view text) {
  text = trim_css(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '#') return hex(text.substr(1));
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return named(text);
  if (text.back() != ')') return std::nullopt;
  const std::string function = unicode::ascii_lower(text.substr(0, open));
  auto args = parse_args(text.substr(open + 1, text.size() - open - 2));
  if (!args) return std::nullopt;
  if (function == "rgb" || function == "rgba") return rgb_function(*args);
  if (function == "hsl" || function == "hsla") return hsl_function(*args);
  return std::nullopt;
}

}  // namespace tarvo::documents
