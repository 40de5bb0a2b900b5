#include "connector/im/whatsapp/markdown.h"

#include <vector>

#include "common/unicode.h"

namespace tarvo::connector::im::whatsapp {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Leading White_Space, by scalars.
std::size_t indent_length(std::string_view line) { return line.size() - unicode::trim_start(line).size(); }

std::string block_rule(std::string_view line) {
  const auto indent = line.substr(0, indent_length(line));
  const auto trimmed = line.substr(indent.size());
  if (starts_with(trimmed, "#")) {
    auto rest = trimmed.substr(trimmed.find_first_not_of('#') == std::string_view::npos
                                   ? trimmed.size()
                                   : trimmed.find_first_not_of('#'));
    if (starts_with(rest, " ")) return std::string(indent) + std::string(rest.substr(1));
    return std::string(line);
  }
  if (starts_with(trimmed, "> ")) return std::string(indent) + std::string(trimmed.substr(2));
  if (trimmed == ">") return std::string(indent);
  for (std::string_view bullet : {"- ", "* ", "+ "}) {
    if (starts_with(trimmed, bullet)) return std::string(indent) + "• " + std::string(trimmed.substr(2));
  }
  std::size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
  if (digits > 0 && trimmed.substr(digits, 2) == ". ") {
    return std::string(indent) + "• " + std::string(trimmed.substr(digits + 2));
  }
  return std::string(line);
}

std::string unwrap_code_spans(std::string_view line) {
  std::string out;
  std::string span;
  bool in_span = false;
  for (char c : line) {  // a backtick is one byte and never part of a multi-byte character
    if (c == '`') {
      if (in_span) out += span;
      span.clear();
      in_span = !in_span;
    } else if (in_span) {
      span += c;
    } else {
      out += c;
    }
  }
  if (in_span) out += "`" + span;
  return out;
}

std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  (void)unicode::next_scalar(text, next);
  return next > pos ? next - pos : 1;
}

std::string rewrite_links(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == '[') {
      auto close = find_byte_from(line, pos + 1, ']');
      if (close && *close + 1 < line.size() && line[*close + 1] == '(') {
        auto end = find_byte_from(line, *close + 2, ')');
        if (end) {
          out += line.substr(pos + 1, *close - pos - 1);
          out += " (";
          out += line.substr(*close + 2, *end - *close - 2);
          out += ")";
          pos = *end + 1;
          continue;
        }
      }
    }
    auto len = utf8_length_at(line, pos);
    out += line.substr(pos, len);
    pos += len;
  }
  return out;
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(unicode::next_scalar(text, pos));
  return out;
}

std::string utf8_of(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) unicode::append_utf8(out, chars[i]);
  return out;
}

std::string emphasis(const std::vector<char32_t>& c) {
  std::string out;
  const std::size_t n = c.size();
  std::size_t i = 0;
  while (i < n) {
    if (c[i] == U'*' && i + 1 < n && c[i + 1] == U'*') {
      std::optional<std::size_t> close;
      if (i + 3 < n) {
        for (std::size_t j = i + 2; j + 1 < n; ++j) {
          if (c[j] == U'*' && c[j + 1] == U'*') {
            close = j;
            break;
          }
        }
      }
      if (close) {
        out += "*";
        out += emphasis(std::vector<char32_t>(c.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                              c.begin() + static_cast<std::ptrdiff_t>(*close)));
        out += "*";
        i = *close + 2;
      } else {
        out += "**";
        i += 2;
      }
      continue;
    }
    if (c[i] == U'*') {
      std::optional<std::size_t> close;
      std::size_t j = i + 1;
      while (j < n) {
        if (c[j] == U'*') {
          if (j + 1 < n && c[j + 1] == U'*') {
            j += 2;  // a "**" on the way is skipped whole
            continue;
          }
          close = j;
          break;
        }
        ++j;
      }
      if (close) {
        out += "_" + utf8_of(c, i + 1, *close) + "_";
        i = *close + 1;
      } else {
        out += "*";
        i += 1;
      }
      continue;
    }
    unicode::append_utf8(out, c[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::optional<std::size_t> find_byte_from(std::string_view bytes, std::size_t start, char byte) {
  auto pos = bytes.find(byte, start);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

std::string convert_whatsapp_emphasis(std::string_view text) { return emphasis(scalars(text)); }

std::string markdown_to_whatsapp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_code_block = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto feed = text.find('\n', start);
    const bool has_feed = feed != std::string_view::npos;
    const auto line = text.substr(start, has_feed ? feed - start : std::string_view::npos);
    start = has_feed ? feed + 1 : text.size();
    if (starts_with(unicode::trim_start(line), "```")) {
      in_code_block = !in_code_block;
      continue;
    }
    if (in_code_block) {
      out += line;
    } else {
      out += convert_whatsapp_emphasis(rewrite_links(unwrap_code_spans(block_rule(line))));
    }
    if (has_feed) out += '\n';
  }
  return out;
}

}  // namespace tarvo::connector::im::whatsapp
