/*
 * Finds the Markdown links in message text that point to a given file, and either redirects them
 * or cuts them out. Both changes go through walk_links, which copies the text piece by piece and
 * leaves each matching link to a callback; is_link_to_file decides what matches. Moving a file
 * edits a single content object in memory, whereas removing an artifact goes through the store,
 * first over the messages of the conversation and then over its file index. Comparisons are made
 * against a canonicalised path, so different spellings of one location can still match.
 */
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

bool ends_with_components(const fs::path& path, const fs::path& tail) {
  // Whole components are compared from the end: "/w/out/report.md" ends with "out/report.md" but
  // not with "port.md". Parts that are "." or empty are ignored, and a tail with nothing else
  // matches no file. The size check keeps std::equal from reading past the front of `a`.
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
  for (const auto& link : walk_markdown_links(text)) {
    // `copy` marks how far the source text is dealt with. Without this test a nested link would
    // make the callback's `link_begin - copy` wrap around, as both are unsigned, and the rest of
    // the text would be appended twice.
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
      // fs::canonical fails for a path that does not exist, so a base counts only if the file is
      // really there, and the containment test stops a "../" from leaving it. The first hit wins:
      // if "a.md" exists under two bases, the link means the one in the earlier base.
      fs::path joined = fs::canonical(base / written, ec);
      if (!ec && starts_with_components(joined, base)) {
        candidate = joined;
        break;
      }
    }
  }
  if (candidate == file) return true;
  // An absolute candidate, whether written so or found through a base, has had its exact
  // comparison. Only a relative path that no base could resolve goes on to the looser match by
  // trailing components.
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
  // The path ends up in a JSON string, and nlohmann::json by default throws when it serialises
  // invalid UTF-8, so odd bytes in a file name are replaced first.
  const std::string target = encode_artifact_link_target(unicode::to_valid_utf8_lossy(new_path.string()));
  auto replaced = walk_links(
      text, file, link_roots,
      [&target](std::string& out, const std::string& text, std::size_t copy, const MarkdownLinkTarget& link) {
        // Only the destination changes: [r](old.md "t") becomes [r](<new.md> "t"). The last append
        // restores what follows the destination, because walk_links resumes at the end of the
        // link.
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
  // Without a path the links in the text stay as they are; only the list items and index entries,
  // which are matched by id, are removed.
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

  // Held from loading the index until it is written back, so that another writer using this mutex
  // cannot add an entry in between and have it overwritten by the older list.
  auto lock = store.writer_mutex().lock("file store writer mutex poisoned");
  if (!lock) return fail(lock.error());
  auto entries = storage::file_store::FileStore::load_file_entries(store.root(), conversation_id);
  if (!entries) return fail(entries.error().to_error());
  const auto before = entries->size();
  entries->erase(
      std::remove_if(entries->begin(), entries->end(),
                     [&](const auto& e) { return e.id == artifact_id && e.source == "generated"; }),
      entries->end());
  // Nothing to remove is a success and leaves the index file unwritten, so removing the same
  // artifact twice does no harm.
  if (entries->size() == before) return {};
  auto written = storage::file_store::FileStore::write_file_index(store.root(), conversation_id, *entries);
  if (!written) return fail(written.error().to_error());
  return {};
}

}  // namespace tarvo::server
