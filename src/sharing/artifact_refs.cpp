/*
 * Turns stored messages into a portable form by working directly on their JSON. For a message with
 * text and generated files, it matches image targets against the file entries and replaces each
 * one that resolves to an entry with an id by a link to that id. Matching goes by id for a link,
 * otherwise by path and then by file name, on normalised strings. The location keys that matching
 * relies on are erased only afterwards, and a recursive pass then removes absolute paths held
 * under path-like keys.
 */
#include "sharing/artifact_refs.h"

#include "common/percent_coding.h"
#include "common/unicode.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {

namespace {

using nlohmann::json;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_drive(std::string_view p) { return p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':'; }
bool is_sep(char c) { return c == '/' || c == '\\'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_bytes(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold ? lower(a[i]) != lower(b[i]) : a[i] != b[i]) return false;
  return true;
}

// Both sides already normalised.
bool same_path(std::string_view a, std::string_view b) {
  // Case is ignored only when one side starts with a drive: "C:/Out/A.png" equals "c:/out/a.PNG",
  // but "/home/A" and "/home/a" differ. Only ASCII letters fold.
  return equal_bytes(a, b, is_drive(a) || is_drive(b));
}

// "/" + a ends with "/" + b.
bool has_suffix(std::string_view a, std::string_view b) {
  // The added slash makes the match start at a segment boundary: "a.png" is a suffix of
  // "out/a.png" but not of "data.png", where "/a.png" would face "ta.png".
  const std::string whole = "/" + std::string(a);
  const std::string tail = "/" + std::string(b);
  if (tail.size() > whole.size()) return false;
  return equal_bytes(std::string_view(whole).substr(whole.size() - tail.size()), tail,
                     is_drive(a) || is_drive(b));
}

std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first stage with a match decides: one match gives it, two or more give none.
template <class Match>
std::optional<const json*> decide(const std::vector<json>& entries, Match match) {
  const json* found = nullptr;
  std::size_t count = 0;
  for (const auto& e : entries) {
    if (!e.is_object() || !match(e)) continue;
    found = &e;
    ++count;
  }
  // nullopt means no match, so the caller may try its next stage; a null pointer means several
  // matches, which ends the search.
  if (count == 0) return std::nullopt;
  return count == 1 ? found : nullptr;
}

bool is_local_path_key(std::string_view key) {
  std::string folded;
  // Separators and case are dropped before comparing, so "file_path" and "File-Path" both become
  // "filepath".
  for (char c : key)
    if (c != '-' && c != '.' && c != '_') folded += lower(c);
  return folded == "path" || folded == "filepath" || folded == "localpath" || folded == "workspacepath" ||
         folded == "authorizedworkspace";
}

void strip_local_paths(json& value) {
  if (value.is_array()) {
    for (auto& element : value) strip_local_paths(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    // Key and value must both qualify: a relative path under "path" stays, and so does an absolute
    // path under an unlisted key.
    if (is_local_path_key(it.key()) && it->is_string() &&
        is_local_absolute_path(it->get_ref<const std::string&>())) {
      // erase returns the iterator to the next member, so the loop must not advance again here.
      it = value.erase(it);
      continue;
    }
    strip_local_paths(*it);
    ++it;
  }
}

// The text with every artifact image whose entry has an id pointed at that id's link; none when nothing
// changed.
std::optional<std::string> rewrite_artifact_images(const std::string& text,
                                                   const std::vector<json>& entries) {
  std::string out;
  // Offset in text up to which the input has already been carried into out; it only moves forward.
  std::size_t copied = 0;
  bool changed = false;
  for (const auto& ref : extract_markdown_link_targets(text)) {
    if (ref.image_start < copied) continue;  // overlaps an image already rewritten
    const json* entry = find_generated_file_entry(ref.target, entries);
    if (!entry) continue;
    auto id = string_member(*entry, "id");
    if (!id) continue;
    const std::string link = artifact_link_target(*id);
    // A target that already is the canonical link needs no edit and must not count as a change.
    if (link == ref.target) continue;
    // With target_start 12, target_end 17 and image_end 18, this copies bytes 0 to 11, the link
    // replaces bytes 12 to 16, and byte 17 follows unchanged.
    out.append(text, copied, ref.target_start - copied);
    if (!ref.angle_bracketed) out += '<';
    out += encode_artifact_link_target(link);
    if (!ref.angle_bracketed) out += '>';
    out.append(text, ref.target_end, ref.image_end - ref.target_end);
    copied = ref.image_end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string artifact_link_target(std::string_view artifact_id) {
  return std::string(kArtifactLinkScheme) + percent_encode(artifact_id);
}

std::optional<std::string> parse_artifact_link(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (!t.starts_with(kArtifactLinkScheme)) return std::nullopt;
  const std::string_view rest = t.substr(kArtifactLinkScheme.size());
  const std::string id = *percent_decode(rest);
  // The check runs on the decoded bytes, because percent escapes can spell invalid UTF-8 in plain
  // ASCII.
  if (id.empty() || !unicode::is_valid_utf8(id)) return std::nullopt;
  return id;
}

std::optional<std::string> normalize_local_file_ref(std::string_view target) {
  auto cleaned = clean_link_target(target);
  if (!cleaned) return std::nullopt;
  std::string path = unicode::to_valid_utf8_lossy(*cleaned);
  for (char& c : path)
    if (c == '\\') c = '/';
  // A view into path, so the prefix loop copies nothing; "././a.png" ends as "a.png", and "./"
  // alone ends empty and gives none.
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

const json* find_generated_file_entry(std::string_view target, const std::vector<json>& entries) {
  // A link with a valid id is settled here: an unknown id gives null and never falls through to
  // the path or name stages. The returned pointer refers into entries and lasts only as long as
  // that vector is left alone.
  if (auto id = parse_artifact_link(target)) {
    auto r = decide(entries, [&](const json& e) { return string_member(e, "id") == *id; });
    return r.value_or(nullptr);
  }
  auto wanted = normalize_local_file_ref(target);
  if (!wanted) return nullptr;
  auto by_path = decide(entries, [&](const json& e) {
    for (const char* key : {"filePath", "storedPath"}) {
      auto raw = string_member(e, key);
      if (!raw) continue;
      auto have = normalize_local_file_ref(*raw);
      if (have && (same_path(*have, *wanted) || has_suffix(*have, *wanted) || has_suffix(*wanted, *have)))
        return true;
    }
    return false;
  });
  // Also returns the null of an ambiguous path match, so the name stage cannot pick one of the
  // tied entries.
  if (by_path) return *by_path;
  const auto slash = wanted->rfind('/');
  // For "old/dir/chart.png" this is "chart.png", which lets a file that has moved still match by
  // its name.
  const std::string name = slash == std::string::npos ? *wanted : wanted->substr(slash + 1);
  auto by_name = decide(entries, [&](const json& e) {
    auto raw = string_member(e, "fileName");
    if (!raw) return false;
    auto have = normalize_local_file_ref(*raw);
    return have && same_path(*have, name);
  });
  return by_name.value_or(nullptr);
}

bool is_local_absolute_path(std::string_view v) {
  // The separator is required: "C:/a" counts as absolute, while "C:a" is relative to the drive's
  // current directory.
  if (v.size() >= 3 && is_drive(v) && is_sep(v[2])) return true;
  if (v.size() >= 2 && is_sep(v[0]) && is_sep(v[1])) return true;  // UNC, device and verbatim prefixes
  if (v.starts_with("~/")) return true;
  // On this platform a POSIX absolute path is as local as a drive path is on Windows.
  return v.starts_with("/");
}

void rewrite_generated_file_refs(std::vector<storage::file_store::StoredMessage>& messages) {
  for (auto& m : messages) {
    m.metadata.reset();
    if (m.content.is_object()) {
      auto files = m.content.find("generatedFiles");
      auto text = m.content.find("text");
      if (files != m.content.end() && files->is_array() && text != m.content.end() && text->is_string()) {
        // A copy that outlives the lookup, since the matched entry pointers refer into it. The
        // rewrite must come before the erase below, which removes the paths that matching needs.
        const std::vector<json> entries(files->begin(), files->end());
        if (auto rewritten = rewrite_artifact_images(text->get<std::string>(), entries))
          *text = std::move(*rewritten);
      }
      if (files != m.content.end() && files->is_array())
        for (auto& f : *files)
          if (f.is_object())
            for (const char* key : {"filePath", "storedPath", "storageScope", "storageRoot"}) f.erase(key);
    }
    strip_local_paths(m.content);
    if (m.tool_calls)
      for (auto& call : *m.tool_calls) strip_local_paths(call);
    if (m.compact_metadata) strip_local_paths(*m.compact_metadata);
  }
}

}  // namespace tarvo::sharing
