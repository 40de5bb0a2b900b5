#include "connector/im/telegram/render.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/known_folders.h"

namespace tarvo::connector::im::telegram {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::connector::im::telegram";
constexpr std::string_view kPlaceholderOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kPlaceholderClose = "\xEE\x80\x81";  // U+E001
constexpr std::string_view kFence = "```";
constexpr std::string_view kPreOpen = "<pre><code";
constexpr std::string_view kPreClose = "</code></pre>";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_web_target(std::string_view target) {
  return starts_with(target, "http://") || starts_with(target, "https://") || starts_with(target, "tg://") ||
         starts_with(target, "mailto:");
}

// The first occurrence of `c` at or after `from`, remembered so that a scan asking again and again from
// later positions stays linear: the answer for `from` still holds for every later start up to it.
class NextOf {
 public:
  NextOf(std::string_view text, char c) : text_(text), c_(c) {}
  std::size_t at_or_after(std::size_t from) {
    if (!known_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text_.find(c_, from);
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  char c_;
  bool known_ = false;
  std::size_t found_ = std::string_view::npos;
};

// A "[label](target)" at `open`: the positions of "]" and ")", or none.
struct LinkAt {
  std::size_t close_bracket = 0;
  std::size_t close_paren = 0;
};
std::optional<LinkAt> link_at(std::string_view text, std::size_t open, NextOf& brackets, NextOf& parens) {
  const std::size_t rb = brackets.at_or_after(open + 1);
  if (rb == std::string_view::npos || rb + 1 >= text.size() || text[rb + 1] != '(') return std::nullopt;
  const std::size_t rp = parens.at_or_after(rb + 2);
  if (rp == std::string_view::npos) return std::nullopt;
  return LinkAt{rb, rp};
}

std::string after_last_separator(std::string_view target) {
  const auto cut = target.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? target : target.substr(cut + 1));
}

bool is_drive_path_start(std::string_view s) {
  if (s.size() < 3) return false;
  const char c = s[0];
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

std::string_view first_token(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    const char32_t c = unicode::next_scalar(line, next);
    if (unicode::is_white_space(c)) return line.substr(0, pos);
    pos = next;
  }
  return line;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

void append_placeholder(std::string& out, std::string_view kind, std::size_t index) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), index).ptr;
  out.append(kPlaceholderOpen);
  out.append(kind);
  out.append(digits.data(), static_cast<std::size_t>(written - digits.data()));
  out.append(kPlaceholderClose);
}

void append_escaped(std::string& out, std::string_view text);

// The index of the placeholder of `kind` that starts at `hit`, and where it ends; none when what starts
// there is no such placeholder or names no stored code.
struct PlaceholderAt {
  std::size_t index = 0;
  std::size_t end = 0;
};
std::optional<PlaceholderAt> placeholder_at(std::string_view text, std::size_t hit, std::string_view kind,
                                            std::size_t stored) {
  std::size_t p = hit + kPlaceholderOpen.size();
  if (text.substr(p, kind.size()) != kind) return std::nullopt;
  p += kind.size();
  const std::size_t digits = p;
  std::size_t index = 0;
  bool overflow = false;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    if (index > stored) overflow = true;
    index = index * 10 + static_cast<std::size_t>(text[p] - '0');
    ++p;
  }
  if (p == digits || overflow || index >= stored ||
      text.substr(p, kPlaceholderClose.size()) != kPlaceholderClose)
    return std::nullopt;
  return PlaceholderAt{index, p + kPlaceholderClose.size()};
}

// Every inline code placeholder in `text` whose index is stored becomes its code, appended to `out`.
void append_spans_restored(std::string_view text, const std::vector<std::string_view>& spans,
                           std::string& out) {
  std::size_t pos = 0;
  for (std::size_t from = 0;;) {
    const std::size_t hit = text.find(kPlaceholderOpen, from);
    if (hit == std::string_view::npos) break;
    const auto at = placeholder_at(text, hit, "IC", spans.size());
    if (!at) {
      from = hit + kPlaceholderOpen.size();
      continue;
    }
    out.append(text.substr(pos, hit - pos));
    out.append("<code>");
    append_escaped(out, spans[at->index]);
    out.append("</code>");
    pos = from = at->end;
  }
  out.append(text.substr(pos));
}

// Step 10 in one pass, written to `out` (emptied first): the code blocks come back, then the inline spans,
// as if each kind had its own pass over the text. So a span placeholder that a block's own text holds
// becomes that span too, while one inside a restored span stays as it is.
void restore_code(std::string_view text, const std::vector<std::string_view>& blocks,
                  const std::vector<std::string_view>& spans, std::string& out, std::string& spare) {
  out.clear();
  std::size_t segment = 0;  // start of the text not written yet; it holds no restored block
  for (std::size_t from = 0;;) {
    const std::size_t hit = text.find(kPlaceholderOpen, from);
    if (hit == std::string_view::npos) break;
    const auto at = placeholder_at(text, hit, "CB", blocks.size());
    if (!at) {
      from = hit + kPlaceholderOpen.size();
      continue;
    }
    append_spans_restored(text.substr(segment, hit - segment), spans, out);
    out.append("<pre><code>");
    const std::string_view code = blocks[at->index];
    if (code.find(kPlaceholderOpen) == std::string_view::npos) {
      append_escaped(out, code);
    } else {
      spare.clear();
      append_escaped(spare, code);
      append_spans_restored(spare, spans, out);
    }
    out.append("</code></pre>");
    segment = from = at->end;
  }
  append_spans_restored(text.substr(segment), spans, out);
}

// The scalar that ends just before byte `end`.
char32_t scalar_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  std::size_t pos = start;
  return unicode::next_scalar(text.substr(0, end), pos);
}

// Calls `each` with every part of `text` between the separators, in order, the empty ones too.
template <class Each>
void for_each_part(std::string_view text, std::string_view separator, Each&& each) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(separator, pos);
    if (hit == std::string_view::npos) break;
    each(text.substr(pos, hit - pos));
    pos = hit + separator.size();
  }
  each(text.substr(pos));
}

// What one render works in, kept by its thread from call to call: a long reply then reuses the memory the
// last one grew, instead of fresh pages the system has to supply (and take back after each call).
struct RenderScratch {
  std::string text;
  std::string out;
  std::string span_bytes;     // the inline code spans, end to end
  std::string escaped_block;  // a restored block that holds a span placeholder
  std::vector<std::pair<std::size_t, std::size_t>> span_at;
  std::vector<std::string_view> blocks;
  std::vector<std::string_view> spans;
  bool busy = false;
};

// Past this a buffer is let go after the call, so one rare huge reply does not stay resident.
constexpr std::size_t kScratchKeepLimit = 4u << 20;

void release_large(std::string& s) {
  if (s.capacity() > kScratchKeepLimit) std::string().swap(s);
  s.clear();
}
template <class T>
void release_large(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kScratchKeepLimit) std::vector<T>().swap(v);
  v.clear();
}

// Lends the thread's scratch for one render, or a fresh one should a render ever start while another on
// the same thread holds it; either way it is handed back cleared.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local RenderScratch kept;
    scratch_ = kept.busy ? &own_ : &kept;
    scratch_->busy = true;
  }
  ~ScratchLease() {
    release_large(scratch_->text);
    release_large(scratch_->out);
    release_large(scratch_->span_bytes);
    release_large(scratch_->escaped_block);
    release_large(scratch_->span_at);
    release_large(scratch_->blocks);
    release_large(scratch_->spans);
    scratch_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  RenderScratch& operator*() { return *scratch_; }

 private:
  RenderScratch own_;
  RenderScratch* scratch_;
};

// Steps 6 and 7 for one line, appended to `out`: the line escaped, then its heading or bullet rule. The rules
// read only leading blanks and the markers "#", "-" and "*", which escaping leaves alone, so the line is
// escaped as it is copied rather than in a pass of its own.
void append_line_rule(std::string& out, std::string_view line) {
  const std::string_view stripped = unicode::trim_start(line);
  for (std::string_view heading : {"### ", "## ", "# "}) {
    if (starts_with(stripped, heading)) {
      out.append("<b>");
      append_escaped(out, stripped.substr(heading.size()));
      out.append("</b>");
      return;
    }
  }
  if (starts_with(stripped, "- ") || starts_with(stripped, "* ")) {
    out.append(line.size() - stripped.size(), ' ');
    out.append("\xE2\x80\xA2 ");  // "• "
    append_escaped(out, stripped.substr(2));
    return;
  }
  append_escaped(out, line);
}

// `text` with "&", "<" and ">" escaped, appended to `out` a run at a time.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '&' && c != '<' && c != '>') continue;
    out.append(text.data() + run, i - run);
    out.append(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Step 8 for one delimiter, written to `out` (emptied first).
void convert_emphasis_into(std::string_view text, std::string_view delimiter, std::string_view open_tag,
                           std::string_view close_tag, std::string& out);

}  // namespace

std::string escape_telegram_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::optional<fs::path> resolve_local_attachment_path(std::string_view target) {
  if (is_web_target(target)) return std::nullopt;
  // Only a path from the root, a drive or the home folder can be absolute: the rest (most link targets
  // of a long reply) need no path object.
  if (target.empty() || (target[0] != '/' && target[0] != '\\' && !is_drive_path_start(target) &&
                         !starts_with(target, "~/")))
    return std::nullopt;
  fs::path path;
  if (starts_with(target, "~/")) {
    const fs::path home = platform::user_profile_dir();
    if (home.empty()) return std::nullopt;
    path = home / fs::path(std::string(target.substr(2)));
  } else {
    path = fs::path(std::string(target));
  }
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return std::nullopt;
  return path;
}

std::string convert_emphasis_pairs(std::string_view text, std::string_view delimiter,
                                   std::string_view open_tag, std::string_view close_tag) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  convert_emphasis_into(text, delimiter, open_tag, close_tag, out);
  return out;
}

namespace {

void convert_emphasis_into(std::string_view text, std::string_view delimiter, std::string_view open_tag,
                           std::string_view close_tag, std::string& out) {
  out.clear();
  const bool single = delimiter.size() == 1;
  std::size_t pos = 0;  // start of what is not consumed yet
  for (;;) {
    const std::size_t opener = text.find(delimiter, pos);
    if (opener == std::string_view::npos) break;
    if (single && opener > pos) {
      const char32_t before = scalar_before(text, opener);
      if (unicode::is_alphanumeric(before) || before == U'_' || before == U'*') {
        out.append(text.substr(pos, opener + 1 - pos));
        pos = opener + 1;
        continue;
      }
    }
    const std::size_t closer = text.find(delimiter, opener + delimiter.size());
    if (closer == std::string_view::npos) break;
    if (single && closer + 1 < text.size()) {
      std::size_t at = closer + 1;
      const char32_t after = unicode::next_scalar(text, at);
      if (unicode::is_alphanumeric(after) || after == U'_') {
        out.append(text.substr(pos, opener + 1 - pos));
        pos = opener + 1;
        continue;
      }
    }
    out.append(text.substr(pos, opener - pos));
    out.append(open_tag);
    out.append(text.substr(opener + delimiter.size(), closer - opener - delimiter.size()));
    out.append(close_tag);
    pos = closer + delimiter.size();
  }
  out.append(text.substr(pos));
}

}  // namespace

std::vector<std::string> split_lines_to_limit(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  std::string current;
  for_each_part(text, "\n", [&](std::string_view line) {
    const std::size_t added = current.empty() ? line.size() : line.size() + 1;
    if (current.size() + added > limit) {
      if (!current.empty()) out.push_back(std::move(current));
      current.assign(line);
      return;
    }
    if (!current.empty()) current.push_back('\n');
    current.append(line);
  });
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

namespace {

// One tag of an HTML text: where it stands and what it opens or closes.
struct HtmlTag {
  std::size_t at = 0;
  std::size_t end = 0;  // one past '>'
  bool closing = false;
  std::string_view name;
};

bool is_tag_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The tags of `html`, in order; `inside`, when given, is marked for every position strictly inside a tag
// or an entity.
void scan_html_into(std::string_view html, std::vector<bool>* inside, std::vector<HtmlTag>& tags) {
  tags.clear();
  const std::size_t n = html.size();
  for (std::size_t i = 0; i < n;) {
    if (html[i] == '<' && i + 1 < n && (html[i + 1] == '/' || is_tag_name_char(html[i + 1]))) {
      const std::size_t close = html.find('>', i);
      if (close != std::string_view::npos) {
        HtmlTag tag{i, close + 1, html[i + 1] == '/', {}};
        std::size_t name_at = i + (tag.closing ? 2 : 1), name_end = name_at;
        while (name_end < close && is_tag_name_char(html[name_end])) ++name_end;
        tag.name = html.substr(name_at, name_end - name_at);
        tags.push_back(tag);
        if (inside)
          for (std::size_t k = i + 1; k <= close; ++k) (*inside)[k] = true;
        i = close + 1;
        continue;
      }
    }
    if (html[i] == '&') {
      std::size_t k = i + 1;
      while (k < n && k - i <= 10 && (std::isalnum(static_cast<unsigned char>(html[k])) || html[k] == '#')) ++k;
      if (k < n && html[k] == ';' && k > i + 1) {
        if (inside)
          for (std::size_t j = i + 1; j <= k; ++j) (*inside)[j] = true;
        i = k + 1;
        continue;
      }
    }
    ++i;
  }
}
std::vector<HtmlTag> scan_html(std::string_view html, std::vector<bool>* inside) {
  std::vector<HtmlTag> tags;
  scan_html_into(html, inside, tags);
  return tags;
}

// Every chunk made valid on its own: the tags open where it begins are opened again at its start, those
// open where it ends are closed there. Done in place, one tag list reused: a long reply's chunks are then
// not copied once more, nor its heap grown by that copy on every render.
void balance_tags_in_place(std::vector<std::string>& chunks) {
  std::vector<std::pair<std::string, std::string>> open;  // opening text, name
  std::vector<HtmlTag> tags;
  std::string prefix;
  for (std::string& chunk : chunks) {
    prefix.clear();
    for (const auto& [text, name] : open) prefix += text;
    scan_html_into(chunk, nullptr, tags);
    for (const HtmlTag& tag : tags) {
      if (!tag.closing) {
        open.emplace_back(std::string(chunk.substr(tag.at, tag.end - tag.at)), std::string(tag.name));
        continue;
      }
      for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (it->second == tag.name) {
          open.erase(std::next(it).base());
          break;
        }
    }
    if (prefix.empty() && open.empty()) continue;
    std::size_t closers = 0;
    for (const auto& entry : open) closers += entry.second.size() + 3;
    std::string part;
    part.reserve(prefix.size() + chunk.size() + closers);
    part += prefix;
    part += chunk;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      part += "</";
      part += it->second;
      part += '>';
    }
    chunk = std::move(part);
  }
}

}  // namespace

std::vector<std::string> split_telegram_html_to_limit(std::string_view html, std::size_t limit) {
  std::vector<std::string> out;
  const std::size_t n = html.size();
  // Where a chunk may end: a grapheme boundary that is not inside a tag or an entity.
  std::vector<bool> cuttable(n + 1, false);
  for (std::size_t b : unicode::grapheme_boundaries(html)) cuttable[b] = true;
  std::vector<bool> inside(n + 1, false);
  const std::vector<HtmlTag> tags = scan_html(html, &inside);
  for (std::size_t i = 0; i <= n; ++i)
    if (inside[i]) cuttable[i] = false;

  // The tags open at a position, as their opening texts, from those open at `from`.
  std::vector<const HtmlTag*> open;
  auto walk = [&](std::vector<const HtmlTag*> stack, std::size_t from, std::size_t to) {
    for (const HtmlTag& tag : tags) {
      if (tag.at < from || tag.at >= to) continue;
      if (!tag.closing) {
        stack.push_back(&tag);
        continue;
      }
      for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if ((*it)->name == tag.name) {
          stack.erase(std::next(it).base());
          break;
        }
    }
    return stack;
  };
  auto closers_of = [](const std::vector<const HtmlTag*>& stack) {
    std::string closers;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) closers += "</" + std::string((*it)->name) + ">";
    return closers;
  };
  // A chunk with no text but tags would be an empty message: left out (the chunk before closed its tags).
  auto emit = [&](std::string part, std::string_view body) {
    std::string text;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '<') {
        const std::size_t close = body.find('>', i);
        if (close != std::string_view::npos) {
          i = close;
          continue;
        }
      }
      text += body[i];
    }
    if (!unicode::trim(text).empty()) out.push_back(std::move(part));
  };

  std::size_t pos = 0;
  while (pos < n) {
    std::string prefix;
    for (const HtmlTag* tag : open) prefix.append(html.substr(tag->at, tag->end - tag->at));
    if (prefix.size() + (n - pos) <= limit) {
      emit(prefix + std::string(html.substr(pos)), html.substr(pos));
      break;
    }
    // The last line end that fits with the tags it must close, else the last boundary that does.
    std::size_t line_cut = std::string_view::npos, cut = std::string_view::npos;
    std::vector<const HtmlTag*> stack = open;
    std::size_t closers = closers_of(open).size();
    std::size_t next_tag = 0;
    while (next_tag < tags.size() && tags[next_tag].at < pos) ++next_tag;
    for (std::size_t i = pos; i <= n && prefix.size() + (i - pos) <= limit;) {
      if (i > pos && cuttable[i] && prefix.size() + (i - pos) + closers <= limit) {
        cut = i;
        if (i < n && html[i] == '\n') line_cut = i;
      }
      if (next_tag < tags.size() && tags[next_tag].at == i) {
        const HtmlTag& tag = tags[next_tag++];
        const std::size_t length = tag.name.size() + 3;
        if (!tag.closing) {
          stack.push_back(&tag);
          closers += length;
        } else {
          for (auto it = stack.rbegin(); it != stack.rend(); ++it)
            if ((*it)->name == tag.name) {
              stack.erase(std::next(it).base());
              closers -= std::min(closers, length);
              break;
            }
        }
        i = tag.end;
        continue;
      }
      ++i;
    }
    std::size_t end = line_cut != std::string_view::npos ? line_cut : cut;
    if (end == std::string_view::npos) {
      // Nothing fits whole (a tag longer than a message): the first boundary after the start.
      end = pos + 1;
      while (end < n && !cuttable[end]) ++end;
    }
    const std::vector<const HtmlTag*> at_end = walk(open, pos, end);
    emit(prefix + std::string(html.substr(pos, end - pos)) + closers_of(at_end), html.substr(pos, end - pos));
    open = at_end;
    pos = end == line_cut ? end + 1 : end;
  }
  return out;
}

namespace {

// The chunks of `text` appended to `out`.
void chunk_into(std::string_view text, std::vector<std::string>& out) {
  if (text.size() <= kTelegramChunkLimit) {
    out.emplace_back(text);
    return;
  }
  std::string current;
  auto push = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
    current.reserve(kTelegramChunkLimit);
  };
  current.reserve(kTelegramChunkLimit);
  auto text_segment = [&](std::string_view segment) {
    for_each_part(segment, "\n\n", [&](std::string_view paragraph) {
      const std::size_t joined = current.empty() ? paragraph.size() : paragraph.size() + 2;
      if (current.size() + joined > kTelegramChunkLimit) {
        push();
        if (paragraph.size() <= kTelegramChunkLimit) {
          current.assign(paragraph);
        } else {
          for (auto& piece : split_telegram_html_to_limit(paragraph, kTelegramChunkLimit))
            out.push_back(std::move(piece));
        }
        return;
      }
      if (!current.empty()) current.append("\n\n");
      current.append(paragraph);
    });
  };
  auto code_segment = [&](std::string_view segment) {
    if (!current.empty() && current.size() + segment.size() > kTelegramChunkLimit) push();
    if (segment.size() <= kTelegramChunkLimit) {
      current.append(segment);
      return;
    }
    push();
    const std::size_t content_start = segment.find('>', kPreOpen.size() - 1) + 1;
    const std::string_view content =
        segment.substr(content_start, segment.size() - kPreClose.size() - content_start);
    for (auto& piece : split_telegram_html_to_limit(content, kTelegramCodePieceLimit))
      out.push_back("<pre><code>" + piece + "</code></pre>");
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find(kPreOpen, pos);
    const std::size_t close = open == std::string_view::npos ? std::string_view::npos
                                                             : text.find(kPreClose, open + kPreOpen.size());
    if (close == std::string_view::npos) {
      text_segment(text.substr(pos));
      break;
    }
    if (open > pos) text_segment(text.substr(pos, open - pos));
    code_segment(text.substr(open, close + kPreClose.size() - open));
    pos = close + kPreClose.size();
  }
  push();
}

}  // namespace

std::vector<std::string> chunk_telegram_html(std::string_view text) {
  std::vector<std::string> cut;
  chunk_into(text, cut);
  // Each chunk is parsed on its own: its tags are balanced, and one the balance made too long is cut again.
  balance_tags_in_place(cut);
  std::vector<std::string> out;
  out.reserve(cut.size());
  for (std::string& chunk : cut) {
    if (chunk.size() <= kTelegramChunkLimit) {
      out.push_back(std::move(chunk));
      continue;
    }
    for (auto& piece : split_telegram_html_to_limit(chunk, kTelegramChunkLimit)) out.push_back(std::move(piece));
  }
  return out;
}

TelegramRenderedReply render_telegram_html(std::string_view input, const TelegramAttachmentCheck& allowed) {
  TelegramRenderedReply reply;
  std::unordered_set<std::string> collected;
  // A path the read policy refuses is no attachment: it stays text and is never uploaded.
  auto admit = [&](const fs::path& path) {
    if (collected.contains(path.native())) return false;
    if (allowed && !allowed(path)) {
      TLOG_WARN(kTarget, "[telegram] attachment not allowed by read policy path={}", path.string());
      return false;
    }
    collected.insert(path.native());
    return true;
  };

  // 1. File links.
  {
    NextOf brackets(input, ']');
    NextOf parens(input, ')');
    std::size_t pos = 0;
    while ((pos = input.find('[', pos)) != std::string_view::npos) {
      auto link = link_at(input, pos, brackets, parens);
      if (!link) {
        ++pos;
        continue;
      }
      const std::string_view label = input.substr(pos + 1, link->close_bracket - pos - 1);
      const std::string_view target =
          input.substr(link->close_bracket + 2, link->close_paren - link->close_bracket - 2);
      if (auto path = resolve_local_attachment_path(target); path && admit(*path)) {
        reply.attachments.push_back({*path, std::string(input.substr(pos, link->close_paren + 1 - pos)),
                                     label.empty() ? after_last_separator(target) : std::string(label)});
      }
      pos = link->close_paren + 1;
    }
  }

  // 2. Path lines.
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t lf = std::min(input.find('\n', at), input.size());
    std::string_view line = input.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = unicode::trim(line);
    if (trimmed.empty()) continue;
    if (trimmed.front() != '/' && !is_drive_path_start(trimmed)) continue;
    const std::string_view token = first_token(trimmed);
    auto path = resolve_local_attachment_path(token);
    if (!path || !admit(*path)) continue;
    const std::string name = path->filename().string();
    const bool usable = !name.empty() && unicode::is_valid_utf8(name);
    reply.attachments.push_back({*path, std::string(token), usable ? name : std::string(token)});
  }

  // 3. References become the paperclip and the label.
  reply.source_text.assign(input);
  for (const auto& a : reply.attachments)
    replace_all(reply.source_text, a.reference, std::string(kAttachmentMarker) + a.label);

  // From here each step writes into `out` and the two buffers trade places. Both are the thread's, kept
  // with their capacity from the last render, so a long reply is copied between memory already in place
  // rather than into fresh pages per step.
  ScratchLease lease;
  RenderScratch& scratch = *lease;
  std::string& text = scratch.text;
  std::string& out = scratch.out;
  const auto step_done = [&] {
    text.swap(out);
    out.clear();
    out.reserve(text.size() + text.size() / 4);
  };
  text.reserve(reply.source_text.size() + reply.source_text.size() / 4);
  out.reserve(text.capacity());

  // 4. Fenced code blocks, read from the source text itself (which outlives the render's steps).
  std::vector<std::string_view>& blocks = scratch.blocks;
  {
    const std::string_view from = reply.source_text;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t fence = from.find(kFence, pos);
      if (fence == std::string_view::npos) break;
      out.append(from.substr(pos, fence - pos));
      std::size_t code_start = fence + kFence.size();
      if (const std::size_t lf = from.find('\n', code_start); lf != std::string_view::npos) code_start = lf + 1;
      const std::size_t closing = from.find(kFence, code_start);
      if (closing == std::string_view::npos) {
        pos = fence;
        break;
      }
      std::string_view code = from.substr(code_start, closing - code_start);
      if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
      append_placeholder(out, "CB", blocks.size());
      blocks.push_back(code);
      pos = closing + kFence.size();
    }
    out.append(from.substr(pos));
    step_done();
  }

  // 5. Inline code, its spans kept end to end in one buffer of their own.
  std::vector<std::string_view>& spans = scratch.spans;
  {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t tick = text.find('`', pos);
      if (tick == std::string::npos) break;
      const std::size_t partner = text.find('`', tick + 1);
      if (partner == std::string::npos) break;
      out.append(text, pos, tick - pos);
      append_placeholder(out, "IC", scratch.span_at.size());
      scratch.span_at.emplace_back(scratch.span_bytes.size(), partner - tick - 1);
      scratch.span_bytes.append(text, tick + 1, partner - tick - 1);
      pos = partner + 1;
    }
    out.append(text, pos, std::string::npos);
    step_done();
    const std::string_view bytes = scratch.span_bytes;
    for (const auto& [at, size] : scratch.span_at) spans.push_back(bytes.substr(at, size));
  }

  // 6. Escaping; 7. line rules.
  {
    const std::string_view view(text);
    for (std::size_t pos = 0;;) {
      const std::size_t lf = view.find('\n', pos);
      append_line_rule(out, view.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
      if (lf == std::string_view::npos) break;
      out.push_back('\n');
      pos = lf + 1;
    }
    step_done();
  }

  // 8. Emphasis.
  for (const auto& [delimiter, open_tag, close_tag] :
       {std::array<std::string_view, 3>{"**", "<b>", "</b>"}, std::array<std::string_view, 3>{"__", "<b>", "</b>"},
        std::array<std::string_view, 3>{"~~", "<s>", "</s>"}, std::array<std::string_view, 3>{"*", "<i>", "</i>"},
        std::array<std::string_view, 3>{"_", "<i>", "</i>"}}) {
    convert_emphasis_into(text, delimiter, open_tag, close_tag, out);
    step_done();
  }

  // 9. Web links.
  {
    NextOf brackets(text, ']');
    NextOf parens(text, ')');
    std::size_t pos = 0;
    for (;;) {
      const std::size_t open = text.find('[', pos);
      if (open == std::string::npos) break;
      out.append(text, pos, open - pos);
      auto link = link_at(text, open, brackets, parens);
      const std::string_view view(text);
      if (link) {
        const std::string_view target =
            view.substr(link->close_bracket + 2, link->close_paren - link->close_bracket - 2);
        if (is_web_target(target)) {
          out.append("<a href=\"");
          out.append(target);
          out.append("\">");
          out.append(view.substr(open + 1, link->close_bracket - open - 1));
          out.append("</a>");
          pos = link->close_paren + 1;
          continue;
        }
      }
      out.push_back('[');
      pos = open + 1;
    }
    out.append(text, pos, std::string::npos);
    step_done();
  }

  // 10. The code comes back; 11. the chunks.
  restore_code(text, blocks, spans, out, scratch.escaped_block);
  reply.chunks = chunk_telegram_html(out);
  std::erase_if(reply.chunks, [](const std::string& chunk) { return unicode::trim(chunk).empty(); });
  return reply;
}

std::string strip_emphasis_markers(std::string_view text) {
  std::string out(text);
  for (std::string_view marker : {"**", "__", "~~"}) replace_all(out, marker, "");
  return out;
}

std::string first_nonblank_chunk(std::string_view text) {
  for (auto& chunk : chunk_telegram_html(strip_emphasis_markers(text)))
    if (!unicode::trim(chunk).empty()) return chunk;
  return {};
}

}  // namespace tarvo::connector::im::telegram
