#include "common/markdown_links.h"

#include <algorithm>

#include <cmark-gfm.h>

#include "common/percent_coding.h"
#include "common/unicode.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// The parser reports 1-based byte columns; on a paragraph's later lines they count from the container's
// content with the line's leading white space dropped, so that white space is added back here.
class SourceMap {
 public:
  explicit SourceMap(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  // The byte offset of (line, column) of an inline node inside `block`, or none when out of range.
  std::optional<std::size_t> offset(int line, int column, cmark_node* block) const {
    if (line < 1 || column < 1 || static_cast<std::size_t>(line) > starts_.size()) return std::nullopt;
    const std::size_t start = starts_[static_cast<std::size_t>(line) - 1];
    std::size_t shift = 0;
    if (block && line > cmark_node_get_start_line(block)) {
      std::size_t at = start + static_cast<std::size_t>(std::max(cmark_node_get_start_column(block), 1)) - 1;
      while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) ++at, ++shift;
    }
    const std::size_t out = start + static_cast<std::size_t>(column) - 1 + shift;
    if (out > text_.size()) return std::nullopt;
    return out;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

struct OpenLink {
  cmark_node* node = nullptr;
  MarkdownLinkTarget link;
  std::size_t children_end = 0;  // where the description's last child ended
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The destination after the description's "](": angle-bracketed up to ">", else up to white space or the
// ")" that closes it at depth 0. False when there is none.
bool read_destination(std::string_view text, std::size_t from, MarkdownLinkTarget& link) {
  const std::string_view source = text.substr(0, link.link_end);
  const std::size_t open = source.find("](", from);
  if (open == std::string_view::npos) return false;
  std::size_t i = open + 2;
  while (i < source.size() && is_ascii_space(source[i])) ++i;
  if (i >= source.size()) return false;
  if (source[i] == '<') {
    const std::size_t close = source.find('>', i + 1);
    if (close == std::string_view::npos) return false;
    link.destination_begin = i + 1;
    link.destination_end = close;
    link.angle_brackets = true;
  } else {
    int depth = 0;
    std::size_t j = i;
    while (j < source.size()) {
      const char c = source[j];
      if (c == '\\' && j + 1 < source.size()) {
        j += 2;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) break;
        --depth;
      }
      std::size_t next = j;
      const char32_t scalar = unicode::next_scalar(source, next);
      if (depth == 0 && unicode::is_white_space(scalar)) break;
      j = next > j ? next : j + 1;
    }
    if (j == i) return false;
    link.destination_begin = i;
    link.destination_end = j;
  }
  link.destination =
      std::string(source.substr(link.destination_begin, link.destination_end - link.destination_begin));
  return true;
}

cmark_node* leaf_block_of(cmark_node* node) {
  for (cmark_node* n = node; n; n = cmark_node_parent(n)) {
    const auto type = cmark_node_get_type(n);
    if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING) return n;
  }
  return nullptr;
}

// The escapes a cleaned target keeps: decoding them would change what a URL-like target means.
bool is_reserved(unsigned char c) {
  return std::string_view("#$&+,/:;=?@").find(static_cast<char>(c)) != std::string_view::npos;
}

// What an artifact link target may hold as it is: all but the angle brackets and line breaks.
bool is_link_target_plain(unsigned char c) { return c != '<' && c != '>' && c != '\r' && c != '\n'; }

bool is_drive_or_unc(std::string_view raw) {
  const bool drive = raw.size() >= 3 &&
                     ((raw[0] >= 'A' && raw[0] <= 'Z') || (raw[0] >= 'a' && raw[0] <= 'z')) &&
                     raw[1] == ':' && raw[2] == '\\';
  return drive || raw.starts_with("\\\\");
}

}  // namespace

std::vector<MarkdownLinkTarget> walk_markdown_links(std::string_view text) {
  std::vector<MarkdownLinkTarget> out;
  cmark_node* document = cmark_parse_document(text.data(), text.size(), CMARK_OPT_SOURCEPOS);
  if (!document) return out;
  const SourceMap map(text);
  std::vector<OpenLink> open;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const auto type = cmark_node_get_type(node);
    cmark_node* block = leaf_block_of(node);
    const auto end_of = [&](cmark_node* n) {
      return map.offset(cmark_node_get_end_line(n), cmark_node_get_end_column(n), block);
    };
    if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) {
      if (ev == CMARK_EVENT_ENTER) {
        OpenLink entry;
        entry.node = node;
        entry.link.image = type == CMARK_NODE_IMAGE;
        const char* url = cmark_node_get_url(node);
        entry.link.decoded_destination = url ? url : "";
        auto begin = map.offset(cmark_node_get_start_line(node), cmark_node_get_start_column(node), block);
        auto end = end_of(node);
        entry.link.link_begin = begin.value_or(0);
        entry.link.link_end = end ? *end + 1 : 0;
        entry.children_end = entry.link.link_begin;
        open.push_back(std::move(entry));
        continue;
      }
      if (open.empty() || open.back().node != node) continue;
      OpenLink done = std::move(open.back());
      open.pop_back();
      // The description's own text ends where its last child ends; the destination follows it.
      const bool placed = done.link.link_end > done.link.link_begin && done.link.link_end <= text.size() &&
                          text.substr(done.link.link_begin).starts_with(done.link.image ? "![" : "[");
      if (placed && read_destination(text, done.children_end, done.link)) out.push_back(std::move(done.link));
      if (!open.empty()) {
        if (auto e = end_of(node)) open.back().children_end = std::max(open.back().children_end, *e + 1);
        // A nested link's text belongs to the description around it; a nested image keeps its own.
        if (!done.link.image) open.back().link.description += done.link.description;
      }
      continue;
    }
    if (open.empty() || ev != CMARK_EVENT_ENTER) {
      if (!open.empty() && ev == CMARK_EVENT_EXIT)
        if (auto e = end_of(node)) open.back().children_end = std::max(open.back().children_end, *e + 1);
      continue;
    }
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
      const char* literal = cmark_node_get_literal(node);
      if (literal) open.back().link.description += literal;
    } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
      open.back().link.description += "\n";
    }
    // Leaves have no exit event: their end counts now (line breaks carry no position).
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_HTML_INLINE)
      if (auto e = end_of(node)) open.back().children_end = std::max(open.back().children_end, *e + 1);
  }
  cmark_iter_free(iter);
  cmark_node_free(document);
  std::stable_sort(out.begin(), out.end(), [](const MarkdownLinkTarget& a, const MarkdownLinkTarget& b) {
    return a.link_begin < b.link_begin;
  });
  return out;
}

std::vector<ArtifactImageRef> extract_markdown_link_targets(std::string_view text) {
  std::vector<ArtifactImageRef> out;
  for (auto& link : walk_markdown_links(text)) {
    if (!link.image || link.description != "artifact") continue;
    if (unicode::trim(link.decoded_destination).empty()) continue;
    ArtifactImageRef ref;
    ref.target = is_drive_or_unc(link.destination) ? link.destination : link.decoded_destination;
    ref.image_start = link.link_begin;
    ref.image_end = link.link_end;
    ref.target_start = link.destination_begin;
    ref.target_end = link.destination_end;
    ref.angle_bracketed = link.angle_brackets;
    out.push_back(std::move(ref));
  }
  // Close order: an image nested in another's description ends first.
  std::stable_sort(out.begin(), out.end(), [](const ArtifactImageRef& a, const ArtifactImageRef& b) {
    return a.image_end < b.image_end;
  });
  return out;
}

std::string encode_artifact_link_target(std::string_view text) {
  return percent_encode(text, {.keep = is_link_target_plain});
}

bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

fs::path canonicalize_or_unchanged(const fs::path& path) {
  return canonical_path_or_none(path).value_or(path);
}

std::optional<fs::path> canonical_path_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::optional<std::string> clean_link_target(std::string_view target) {
  std::string_view t = unicode::trim(target);
  const auto wrapper = [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; };
  while (!t.empty() && wrapper(t.front())) t.remove_prefix(1);
  while (!t.empty() && wrapper(t.back())) t.remove_suffix(1);
  // A "%" that starts no escape makes the whole target unusable.
  const auto escaped =
      percent_decode(t, {.bad_escape = PercentDecoding::BadEscape::refused, .keep_escaped = is_reserved});
  if (!escaped || !unicode::is_valid_utf8(*escaped)) return std::nullopt;
  const std::string& decoded = *escaped;
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\\' && i + 1 < decoded.size() && decoded[i + 1] == '_') {
      out += '_';
      ++i;
      continue;
    }
    out += decoded[i];
  }
  if (out.empty()) return std::nullopt;
  if (out.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  if (out.find("://") != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace tarvo
