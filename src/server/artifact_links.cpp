#include "server/artifact_links.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "server/conversation_artifacts.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server {

namespace fs = std::filesystem;

namespace {

// The destination that opens at `open` (just after "]("): its span, whether in angle brackets, and where
// the link closes (after ")"); none when the link is not closed.
struct Destination {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t close = 0;
  bool angle = false;
};

std::optional<Destination> read_destination(std::string_view text, std::size_t open) {
  Destination d;
  std::size_t i = open;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '<') {
    const std::size_t close = text.find_first_of(">\n", i + 1);
    if (close == std::string_view::npos || text[close] != '>') return std::nullopt;
    d.begin = i + 1;
    d.end = close;
    d.angle = true;
    i = close + 1;
  } else {
    int depth = 0;
    d.begin = i;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n') break;
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) break;
        --depth;
      }
    }
    d.end = i;
  }
  // An optional title, then ")".
  while (i < text.size() && text[i] != ')') {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t q = text.find(c, i + 1);
      if (q == std::string_view::npos) return std::nullopt;
      i = q + 1;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\n') return std::nullopt;
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  d.close = i + 1;
  return d;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_reserved(char c) { return std::string_view(":/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos; }

bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool ends_with_components(const fs::path& path, const fs::path& tail) {
  std::vector<fs::path> a(path.begin(), path.end()), b;
  for (const auto& part : tail)
    if (part != "." && !part.empty()) b.push_back(part);
  if (b.empty() || b.size() > a.size()) return false;
  return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

// The text with every link matching `file` handled by `replace` (given the occurrence, it appends what stands
// for the link from the start of its destination or of the link); none when nothing matched.
template <class Replace>
std::optional<std::string> walk_links(const std::string& text, const fs::path& file,
                                      const std::vector<fs::path>& bases, Replace replace) {
  std::string out;
  std::size_t copy = 0;
  bool changed = false;
  for (const auto& link : extract_markdown_link_targets(text)) {
    if (link.link_begin < copy) continue;  // inside a link already replaced
    if (!is_link_to_file(link.destination, file, bases)) continue;
    replace(out, text, copy, link);
    copy = link.link_end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text, copy, std::string::npos);
  return out;
}

}  // namespace

std::vector<MarkdownLinkTarget> extract_markdown_link_targets(std::string_view text) {
  std::vector<MarkdownLinkTarget> out;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {
      open.push_back(i);
      continue;
    }
    if (c != ']' || open.empty()) continue;
    const std::size_t start = open.back();
    open.pop_back();
    if (i + 1 >= text.size() || text[i + 1] != '(') continue;
    auto d = read_destination(text, i + 2);
    if (!d) continue;
    MarkdownLinkTarget link;
    link.link_begin = start > 0 && text[start - 1] == '!' ? start - 1 : start;
    link.link_end = d->close;
    link.destination_begin = d->begin;
    link.destination_end = d->end;
    link.angle_brackets = d->angle;
    link.destination = std::string(text.substr(d->begin, d->end - d->begin));
    out.push_back(std::move(link));
  }
  std::stable_sort(out.begin(), out.end(), [](const MarkdownLinkTarget& a, const MarkdownLinkTarget& b) {
    return a.link_begin < b.link_begin;
  });
  return out;
}

std::string encode_artifact_link_target(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "%3C";
        break;
      case '>':
        out += "%3E";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

fs::path canonicalize_or_unchanged(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

std::optional<std::string> clean_link_target(std::string_view target) {
  std::string_view t = unicode::trim(target);
  while (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'') ||
                           (t.front() == '<' && t.back() == '>')))
    t = unicode::trim(t.substr(1, t.size() - 2));
  std::string decoded;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size()) {
      const int hi = hex_value(t[i + 1]);
      const int lo = hex_value(t[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const char c = static_cast<char>(hi * 16 + lo);
        if (is_reserved(c)) {
          decoded.append(t.substr(i, 3));
        } else {
          decoded += c;
        }
        i += 2;
        continue;
      }
    }
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '_') {
      decoded += '_';
      ++i;
      continue;
    }
    decoded += t[i];
  }
  if (!unicode::is_valid_utf8(decoded)) return std::nullopt;
  if (decoded.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  if (decoded.find("://") != std::string::npos) return std::nullopt;
  return decoded;
}

bool is_link_to_file(std::string_view target, const fs::path& file, const std::vector<fs::path>& bases) {
  auto cleaned = clean_link_target(target);
  if (!cleaned || cleaned->empty()) return false;
  const fs::path written(*cleaned);
  fs::path candidate;
  if (written.is_absolute()) {
    candidate = canonicalize_or_unchanged(written);
  } else {
    candidate = written;
    for (const auto& base : bases) {
      std::error_code ec;
      fs::path joined = fs::canonical(base / written, ec);
      if (!ec && starts_with_components(joined, base)) {
        candidate = joined;
        break;
      }
    }
  }
  if (candidate == file) return true;
  if (candidate.is_absolute()) return false;
  for (const auto& part : candidate)
    if (part == ".." || part.has_root_name() || part.has_root_directory()) return false;
  return ends_with_components(file, candidate);
}

bool rewrite_message_artifact_links(nlohmann::json& content, const fs::path& old_path,
                                    const fs::path& new_path, const std::vector<fs::path>& link_roots) {
  if (!content.is_object()) return false;
  auto it = content.find("text");
  if (it == content.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  const fs::path file = canonicalize_or_unchanged(old_path);
  const std::string target = encode_artifact_link_target(unicode::to_valid_utf8_lossy(new_path.string()));
  auto replaced = walk_links(
      text, file, link_roots,
      [&target](std::string& out, const std::string& text, std::size_t copy, const MarkdownLinkTarget& link) {
        out.append(text, copy, link.destination_begin - copy);
        out += link.angle_brackets ? target : "<" + target + ">";
        out.append(text, link.destination_end, link.link_end - link.destination_end);
      });
  if (!replaced) return false;
  *it = std::move(*replaced);
  return true;
}

Status remove_conversation_artifact_refs(storage::file_store::FileStore& store, const fs::path& root_folder,
                                         std::string_view conversation_id, std::string_view artifact_id,
                                         std::optional<fs::path> artifact_path) {
  auto bases = conversation_workspace_root(store, root_folder, conversation_id);
  if (!bases) return fail(bases.error());
  const std::optional<fs::path> file =
      artifact_path ? std::optional<fs::path>(canonicalize_or_unchanged(*artifact_path)) : std::nullopt;
  auto remove = [&](nlohmann::json& content) {
    if (!content.is_object()) return false;
    bool changed = false;
    auto files = content.find("generatedFiles");
    if (files != content.end() && files->is_array()) {
      const auto before = files->size();
      files->erase(std::remove_if(files->begin(), files->end(),
                                  [&](const nlohmann::json& f) {
                                    auto id = f.is_object() ? f.find("id") : f.end();
                                    return f.is_object() && id != f.end() && id->is_string() &&
                                           id->get_ref<const std::string&>() == artifact_id;
                                  }),
                   files->end());
      changed = files->size() != before;
    }
    auto text = content.find("text");
    if (file && text != content.end() && text->is_string()) {
      auto dropped =
          walk_links(text->get_ref<const std::string&>(), *file, *bases,
                     [](std::string& out, const std::string& text, std::size_t copy,
                        const MarkdownLinkTarget& link) { out.append(text, copy, link.link_begin - copy); });
      if (dropped) {
        *text = std::move(*dropped);
        changed = true;
      }
    }
    return changed;
  };
  if (auto rewritten = store.rewrite_file_links_in_messages(conversation_id, remove); !rewritten)
    return rewritten;

  auto lock = store.writer_mutex().lock("file store writer mutex poisoned");
  if (!lock) return fail(lock.error());
  auto entries = storage::file_store::FileStore::load_file_entries(store.root(), conversation_id);
  if (!entries) return fail(entries.error().to_error());
  const auto before = entries->size();
  entries->erase(
      std::remove_if(entries->begin(), entries->end(),
                     [&](const auto& e) { return e.id == artifact_id && e.storage_scope == "generated"; }),
      entries->end());
  if (entries->size() == before) return {};
  auto written = storage::file_store::FileStore::write_file_index(store.root(), conversation_id, *entries);
  if (!written) return fail(written.error().to_error());
  return {};
}

}  // namespace tarvo::server
