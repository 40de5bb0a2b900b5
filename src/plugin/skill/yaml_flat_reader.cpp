#include "plugin/skill/yaml_flat_reader.h"

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <array>
#include <vector>

namespace tarvo::plugin::skill {

namespace {

constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxNodes = 50000;
constexpr std::size_t kMaxKey = 512;  // the full reader refuses implicit keys past 1024 characters

// Every byte is one the full reader takes as ordinary text: no tab, carriage return or other control byte,
// and every non-ASCII sequence well-formed UTF-8 of a printable character that is not a line break
// (U+0085, U+2028, U+2029) nor a byte order mark.
bool plain_printable(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight bytes at a time while they are all printable ASCII (0x20-0x7E); anything else, a line break
    // included, is looked at byte by byte.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      const std::uint64_t del = w ^ (kOnes * 0x7F);
      const bool has_below = ((w - kOnes * 0x20) & ~w & kHigh) != 0;  // exact while no high bit is set
      const bool has_del = ((del - kOnes) & ~del & kHigh) != 0;
      if ((w & kHigh) || has_below || has_del) break;
      p += 8;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
      ++p;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F, len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F, len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07, len = 4;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
        cp == 0xFFFE || cp == 0xFFFF)
      return false;
    p += len;
  }
  return true;
}

bool is_key_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_key_char(char c) { return is_key_start(c) || c == '-' || c == '.'; }

bool simple_key(std::string_view k) {
  if (k.empty() || k.size() > kMaxKey || !is_key_start(k[0])) return false;
  for (char c : k)
    if (!is_key_char(c)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Characters that give a plain scalar's first character another meaning.
constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

YamlNode scalar(std::string_view text, bool plain) {
  YamlNode n;
  n.text.assign(text);
  n.plain = plain;
  return n;
}

// A plain item inside a flow collection: no flow indicator, colon, comment or quote anywhere. A table
// rather than find_first_of, which searches the set once per character.
bool simple_flow_item(std::string_view s) {
  static constexpr auto kRefused = [] {
    std::array<bool, 256> refused{};
    for (const char c : std::string_view(",[]{}:#'\"")) refused[static_cast<unsigned char>(c)] = true;
    return refused;
  }();
  if (s.empty() || kIndicators.find(s[0]) != std::string_view::npos) return false;
  for (const char c : s)
    if (kRefused[static_cast<unsigned char>(c)]) return false;
  return true;
}

// A quoted scalar on one line without escapes or inner quotes.
std::optional<YamlNode> quoted(std::string_view v) {
  const char q = v[0];
  if (v.size() < 2 || v.back() != q) return std::nullopt;
  const std::string_view inner = v.substr(1, v.size() - 2);
  if (inner.find(q) != std::string_view::npos) return std::nullopt;
  if (q == '"' && inner.find('\\') != std::string_view::npos) return std::nullopt;
  return scalar(inner, false);
}

class Reader {
 public:
  std::optional<YamlNode> value(std::string_view v) {
    if (v.empty()) return std::nullopt;
    if (v[0] == '"' || v[0] == '\'') return count(1) ? quoted(v) : std::nullopt;
    if (v[0] == '[' || v[0] == '{') {
      const bool map = v[0] == '{';
      if (v.size() < 2 || v.back() != (map ? '}' : ']')) return std::nullopt;
      const std::string_view inner = v.substr(1, v.size() - 2);
      const std::size_t parts = trim(inner).empty() ? 0 : 1 + std::count(inner.begin(), inner.end(), ',');
      if (!count(1 + parts * (map ? 2 : 1))) return std::nullopt;
      YamlNode n;
      n.kind = map ? YamlNode::Kind::Map : YamlNode::Kind::Sequence;
      if (map)
        n.entries.reserve(parts);
      else
        n.items.reserve(parts);
      // The parts between commas, each a plain item (or `key: item`); an empty one is a trailing or doubled
      // comma, which the full reader judges.
      for (std::string_view rest = inner; parts > 0;) {
        const std::size_t comma = rest.find(',');
        const std::string_view part = trim(rest.substr(0, comma));
        if (part.empty()) return std::nullopt;
        if (map) {
          const std::size_t colon = part.find(": ");
          if (colon == std::string_view::npos) return std::nullopt;
          const std::string_view key = part.substr(0, colon), item = trim(part.substr(colon + 2));
          if (!simple_key(key) || !simple_flow_item(item)) return std::nullopt;
          n.entries.emplace_back(scalar(key, true), scalar(item, true));
        } else {
          if (!simple_flow_item(part)) return std::nullopt;
          n.items.push_back(scalar(part, true));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      return n;
    }
    if (kIndicators.find(v[0]) != std::string_view::npos) return std::nullopt;
    if (v.back() == ':' || v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos)
      return std::nullopt;
    return count(1) ? std::optional<YamlNode>(scalar(v, true)) : std::nullopt;
  }

  bool count(std::size_t n) {
    nodes_ += n;
    return nodes_ <= kMaxNodes;
  }

 private:
  std::size_t nodes_ = 0;
};

struct Level {
  std::size_t indent;
  YamlNode* map;
};

}  // namespace

std::optional<YamlNode> read_flat_yaml(std::string_view yaml) {
  if (!plain_printable(yaml)) return std::nullopt;
  YamlNode root;
  root.kind = YamlNode::Kind::Map;
  root.entries.reserve(8);  // a front matter's usual number of keys, so the entries are not moved as they grow
  Reader reader;
  // The mappings open at this line, outermost first; each node lives in its parent's entries, which grow
  // only while that mapping is the innermost one, so the pointers stay valid while they are on the stack.
  std::vector<Level> open{{0, &root}};
  YamlNode* pending = nullptr;  // the value of a key written with nothing after its colon
  bool any = false;
  while (!yaml.empty()) {
    const std::size_t end = yaml.find('\n');
    std::string_view line = yaml.substr(0, end);
    yaml = end == std::string_view::npos ? std::string_view() : yaml.substr(end + 1);
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;  // a blank line
    line.remove_prefix(indent);
    if (line[0] == '#') return std::nullopt;
    if (pending) {
      if (indent > open.back().indent) {
        if (open.size() >= kMaxDepth) return std::nullopt;
        pending->kind = YamlNode::Kind::Map;
        pending->entries.reserve(4);
        open.push_back({indent, pending});
      }
      pending = nullptr;
    }
    while (indent < open.back().indent) open.pop_back();
    if (indent != open.back().indent) return std::nullopt;
    if (!any && indent != 0) return std::nullopt;
    any = true;

    std::size_t k = 0;
    while (k < line.size() && is_key_char(line[k])) ++k;
    const std::string_view key = line.substr(0, k);
    if (!simple_key(key) || k == line.size() || line[k] != ':') return std::nullopt;
    const std::string_view rest = line.substr(k + 1);
    if (!rest.empty() && rest[0] != ' ') return std::nullopt;
    const std::string_view v = trim(rest);
    if (!reader.count(2)) return std::nullopt;
    YamlNode* map = open.back().map;
    if (v.empty()) {
      map->entries.emplace_back(scalar(key, true), YamlNode{});
      pending = &map->entries.back().second;
      continue;
    }
    auto node = reader.value(v);
    if (!node) return std::nullopt;
    map->entries.emplace_back(scalar(key, true), std::move(*node));
  }
  if (!any) return std::nullopt;
  return root;
}

}  // namespace tarvo::plugin::skill
