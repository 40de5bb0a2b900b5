/*
 * Keeps a project's memories as Markdown files with a small front matter header, one file per
 * entry, below a folder derived from the workspace path. Writing an entry renders it, replaces its
 * file and then rebuilds MEMORY.md from the files on disk, so the index holds nothing of its own.
 * Loading first brings over an older single-file memory, then returns the index text and the
 * entries that best match the query's words. File access to entries is serialized by one
 * process-wide mutex, which the listing takes by itself and which must therefore be free when an
 * index rebuild starts.
 */
#include "runtime/memory/project_memory.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/unicode.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::memory {

namespace fs = std::filesystem;

namespace {

// The order must follow the MemoryType enumerators: memory_type_word indexes this array with the
// enum value and parse_memory_type casts the index back.
constexpr std::array<std::string_view, 4> kTypeWords = {"user_preference", "project_constraint", "reference_info",
                                                        "feedback"};

std::string hex16(std::uint64_t v) {
  // Sixteen digits and the terminating zero. Zero padding keeps the width fixed: 255 becomes
  // "00000000000000ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

enum class ReadOutcome { Ok, Missing, Failed };
// Keeps "not there" apart from "could not be read", since callers treat a missing file as no entry
// yet but report a failed read. The output is replaced only once the file is open.
ReadOutcome read_text(const fs::path& path, std::string& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ReadOutcome::Missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadOutcome::Failed;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.bad() ? ReadOutcome::Failed : ReadOutcome::Ok;
}

// Fields stay in file order with duplicates kept; each reader decides whether the first or the
// last one counts.
struct FrontMatter {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

std::optional<FrontMatter> parse_front_matter(std::string_view text) {
  text = unicode::trim_start(text);
  if (!text.starts_with("---\n")) return std::nullopt;
  // The search starts at 3, the line break of the opening fence, so that the same break can also
  // begin the closing fence. For "---\n---\nx" the match is at 3, the header is empty and the body
  // starts at 3 + 5 = 8.
  const std::size_t close = text.find("\n---\n", 3);
  if (close == std::string_view::npos) return std::nullopt;
  FrontMatter fm;
  std::string_view header = text.substr(4, close > 4 ? close - 4 : 0);
  if (close < 4) header = {};
  fm.body = std::string(text.substr(close + 5));
  std::size_t pos = 0;
  // With "<=" a last line without a line break is still read; pos then becomes size + 1 and ends
  // the loop.
  while (pos <= header.size()) {
    std::size_t end = header.find('\n', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first colon, so "description: a: b" keeps the value "a: b". Lines without a
    // colon are ignored.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fm.fields.emplace_back(std::string(unicode::trim(line.substr(0, colon))),
                           std::string(unicode::trim(line.substr(colon + 1))));
  }
  return fm;
}

std::string path_text(const fs::path& p) { return unicode::to_valid_utf8_lossy(p.string()); }

// (id, name) of an existing entry file, none when it is missing or has no name.
Result<std::optional<std::pair<std::string, std::string>>> read_memory_entry_identity(const fs::path& path) {
  std::string text;
  switch (read_text(path, text)) {
    case ReadOutcome::Missing:
      return std::optional<std::pair<std::string, std::string>>();
    case ReadOutcome::Failed:
      return fail("Failed to read project memory '" + path_text(path) + "'");
    case ReadOutcome::Ok:
      break;
  }
  auto fm = parse_front_matter(text);
  if (!fm) return std::optional<std::pair<std::string, std::string>>();
  std::optional<std::string> id, name;
  // The last name wins, but the first valid id does. An invalid id is passed over, and with none
  // left the id is derived from the file name.
  for (const auto& [key, value] : fm->fields) {
    if (key == "name") {
      std::string_view v = value;
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
      name = std::string(v);
    } else if (key == "id" && !id && is_valid_memory_id(value)) {
      id = value;
    }
  }
  if (!name) return std::optional<std::pair<std::string, std::string>>();
  return std::optional<std::pair<std::string, std::string>>(std::pair{id.value_or(derived_memory_id(path)), *name});
}

Status write_file(const fs::path& path, std::string_view text, const std::string& message) {
  if (auto written = storage::write_atomic(path, text); !written) return fail(written.error().context(message));
  return {};
}

}  // namespace

// Not recursive, and list_memory_entries locks it for every file. Code that holds it must release
// it before calling that function or rebuild_memory_index, or it would block on itself.
std::mutex& project_memory_lock() {
  static std::mutex lock;
  return lock;
}

std::string_view memory_type_word(MemoryType type) { return kTypeWords[static_cast<std::size_t>(type)]; }

std::optional<MemoryType> parse_memory_type(std::string_view word) {
  for (std::size_t i = 0; i < kTypeWords.size(); ++i) {
    if (kTypeWords[i] == word) return static_cast<MemoryType>(i);
  }
  return std::nullopt;
}

// The 64-bit FNV-1a hash: xor first, then multiply, wrapping modulo 2^64. Folder names, file names
// and derived ids contain its result, so any change here would detach the data already stored.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Lowercases ASCII letters and turns each run of other bytes into one dash, written only when
// another letter or digit follows. "(My) Project!" gives "my-project". Bytes outside ASCII count
// as separators, so a purely Chinese text gives an empty slug.
std::string memory_slug(std::string_view text) {
  std::string out;
  bool pending_dash = false;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// The hash covers the whole path, so "/a/app" and "/b/app" share the slug "app" but get different
// folders. Resolving the path first lets links to one workspace share its key; a path that can't
// be resolved is used as given.
std::string project_memory_key(const fs::path& workspace) {
  std::error_code ec;
  fs::path canonical = fs::canonical(workspace, ec);
  if (ec) canonical = workspace;
  std::string slug = memory_slug(canonical.filename().string());
  if (slug.empty()) slug = "workspace";
  return slug + "-" + hex16(fnv1a64(path_text(canonical)));
}

// Depends on the file's stem alone, not its folder, so the id survives a move of the memory folder
// but not a renamed file. Stems that are empty or not valid UTF-8 all hash the word "memory".
std::string derived_memory_id(const fs::path& file) {
  const std::string stem = file.stem().string();
  const bool usable = !stem.empty() && unicode::is_valid_utf8(stem);
  return "mem_" + hex16(fnv1a64(usable ? stem : std::string("memory")));
}

bool is_valid_memory_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Name and description together identify a file: the same pair leads to the same file, while a
// changed description leads to a new one. If the name has an empty slug, the stem is a dash and
// the hash.
std::string memory_entry_stem(std::string_view name, std::string_view description) {
  return memory_slug(name) + "-" + hex16(fnv1a64(std::string(name) + "::" + std::string(description)));
}

// Only computes paths; the folders are created later by ensure_memory_dirs.
ProjectMemoryStore::ProjectMemoryStore(fs::path user_root, fs::path workspace_path)
    : root(std::move(user_root)), workspace(std::move(workspace_path)) {
  dir = root / "project_memories" / project_memory_key(workspace);
  std::error_code ec;
  const fs::path canonical = fs::canonical(workspace, ec);
  workspace_text = path_text(ec ? workspace : canonical);
}

Status ensure_memory_dirs(const ProjectMemoryStore& store) {
  std::error_code ec;
  fs::create_directories(store.dir / "entries", ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()).context("Failed to create project memory directory '" + path_text(store.dir) + "'"));
  return {};
}

// A missing folder means no entries. Files without front matter or with incomplete fields are
// skipped, but one file that can't be read fails the whole listing.
Result<std::vector<MemoryEntry>> list_memory_entries(const fs::path& dir) {
  std::vector<MemoryEntry> entries;
  const fs::path folder = dir / "entries";
  std::error_code ec;
  if (!fs::exists(folder, ec)) return entries;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error(ec.message()).context("Failed to read '" + path_text(folder) + "'"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ec.message()).context("Failed to read '" + path_text(folder) + "'"));
    const fs::path path = it->path();
    if (!it->is_regular_file(ec) || path.extension() != ".md") continue;
    std::string text;
    ReadOutcome read;
    {
      // Held for one read at a time, so writers can get in between files and the list is not a
      // snapshot of a single moment.
      std::lock_guard lock(project_memory_lock());
      read = read_text(path, text);
    }
    if (read != ReadOutcome::Ok) return fail("Failed to read project memory '" + path_text(path) + "'");
    auto fm = parse_front_matter(text);
    if (!fm) continue;
    std::optional<std::string> id;
    std::string name, description;
    std::optional<MemoryType> type;
    bool type_seen = false;
    for (const auto& [key, value] : fm->fields) {
      // As in read_memory_entry_identity, the first valid id counts, while later name, description
      // and type lines replace earlier ones.
      if (key == "id" && !id && is_valid_memory_id(value)) id = value;
      if (key == "name") name = value;
      if (key == "description") description = value;
      if (key == "type") {
        type_seen = true;
        type = parse_memory_type(value);
      }
    }
    if (!type_seen || !type || name.empty() || description.empty()) continue;
    MemoryEntry entry;
    entry.id = id.value_or(derived_memory_id(path));
    entry.name = name;
    entry.description = description;
    entry.content = std::string(unicode::trim(fm->body));
    entry.path = path;
    // Relative to the store folder, as in "entries/x.md", because the index links to it from
    // MEMORY.md in that same folder.
    entry.relative_path = path.lexically_relative(dir);
    entry.type = *type;
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

// The output has the form parse_front_matter expects: bare "---" lines around "key: value" lines.
// The blank line before the content disappears again when the listing trims the body.
std::string render_memory_entry(const MemoryRecord& record, std::string_view id) {
  std::string out = "---\nid: " + std::string(id) + "\ntype: " + std::string(memory_type_word(record.type)) +
                    "\nname: " + std::string(unicode::trim(record.name)) +
                    "\ndescription: " + std::string(unicode::trim(record.description)) + "\n";
  if (record.source) out += "source: " + std::string(unicode::trim(*record.source)) + "\n";
  out += "---\n\n" + std::string(unicode::trim(record.content)) + "\n";
  return out;
}

Result<WrittenMemory> write_memory_entry(const ProjectMemoryStore& store, const MemoryRecord& record) {
  if (auto dirs = ensure_memory_dirs(store); !dirs) return fail(dirs.error());
  const fs::path relative = fs::path("entries") / (memory_entry_stem(record.name, record.description) + ".md");
  const fs::path target = store.dir / relative;
  std::string id;
  {
    std::lock_guard lock(project_memory_lock());
    auto identity = read_memory_entry_identity(target);
    if (!identity) return fail(identity.error());
    // Rewriting an entry keeps the id its file already carries, so references to it stay good.
    id = *identity ? (*identity)->first : derived_memory_id(target);
    if (auto w = write_file(target, render_memory_entry(record, id),
                            "Failed to write project memory '" + path_text(target) + "'");
        !w) {
      return fail(w.error());
    }
  }
  // Runs after the lock's block has closed, since the rebuild takes the lock again. If it fails,
  // the error is returned although the entry file has been written.
  if (auto index = rebuild_memory_index(store); !index) return fail(index.error());
  return WrittenMemory{id, target, relative};
}

Status rebuild_memory_index(const ProjectMemoryStore& store) {
  auto entries = list_memory_entries(store.dir);
  if (!entries) return fail(entries.error());
  std::string text = "# MEMORY.md\n\n<!-- workspace: " + store.workspace_text + " -->\n\n";
  for (const auto& e : *entries) {
    text += "- [" + e.name + "](" + path_text(e.relative_path) + ") - " + e.description + "\n";
  }
  if (entries->empty()) text += "_暂无项目记忆条目。_\n";
  const fs::path index = store.dir / "MEMORY.md";
  return write_file(index, text, "Failed to write '" + path_text(index) + "'");
}

// Runs on every load and must be repeatable: once the target file exists it is not written again,
// so later edits to it survive. The legacy file itself is left in place.
Status migrate_legacy_core_memory(const ProjectMemoryStore& store) {
  if (auto dirs = ensure_memory_dirs(store); !dirs) return dirs;
  const fs::path legacy = store.root / "shared" / "cognitive" / "mem.md";
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return {};
  std::string text;
  // An unreadable legacy file is treated like an empty one, so it doesn't keep the other memories
  // from loading.
  if (read_text(legacy, text) != ReadOutcome::Ok) text.clear();
  const std::string trimmed(unicode::trim(text));
  if (trimmed.empty()) return {};
  if (auto dirs = ensure_memory_dirs(store); !dirs) return dirs;
  const fs::path target = store.dir / "entries" / "legacy-core-memory.md";
  {
    std::unique_lock lock(project_memory_lock());
    // The check and the write share one lock, so two threads can't both migrate. If the entry
    // exists without an index, as after a failed rebuild, only the index is made.
    if (fs::exists(target, ec)) {
      lock.unlock();  // the index rebuild reads every entry under the lock itself
      if (!fs::exists(store.dir / "MEMORY.md", ec)) return rebuild_memory_index(store);
      return {};
    }
    const MemoryRecord record{"legacy-core-memory", "从 legacy core_memory 懒迁移而来的历史项目记忆", trimmed,
                              std::string("legacy-core-memory"), MemoryType::ProjectConstraint};
    if (auto w = write_file(target, render_memory_entry(record, derived_memory_id(target)),
                            "Failed to migrate legacy core memory into '" + path_text(target) + "'");
        !w) {
      return w;
    }
  }
  return rebuild_memory_index(store);
}

// Migration comes first so that the migrated entry can match this very query. A query without
// usable words returns no entries, but still the index text.
Result<ProjectMemoryLoad> load_memory_entries(const ProjectMemoryStore& store, std::string_view query) {
  if (auto migrated = migrate_legacy_core_memory(store); !migrated) return fail(migrated.error());
  auto entries = list_memory_entries(store.dir);
  if (!entries) return fail(entries.error());
  ProjectMemoryLoad load;
  if (read_text(store.dir / "MEMORY.md", load.index_text) != ReadOutcome::Ok) load.index_text.clear();

  std::vector<std::string> tokens;
  const std::string lowered = unicode::to_lower(query);
  std::string run;
  auto flush = [&] {
    // The length is in bytes, so a lone "a" is dropped while one character of several bytes
    // passes. Repeats are dropped too: "Use tabs, a tabs" leaves "use" and "tabs".
    if (run.size() >= 2 && std::find(tokens.begin(), tokens.end(), run) == tokens.end()) tokens.push_back(run);
    run.clear();
  };
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t at = pos;
    // next_scalar moves pos past the character, so the bytes from at to pos are exactly that
    // character.
    const char32_t c = unicode::next_scalar(lowered, pos);
    if (unicode::is_alphanumeric(c)) {
      run.append(lowered, at, pos - at);
    } else {
      flush();
    }
  }
  flush();

  std::vector<std::pair<std::size_t, MemoryEntry>> scored;
  for (auto& e : *entries) {
    const std::string text = unicode::to_lower(e.name + "\n" + e.description + "\n" + e.content);
    std::size_t score = 0;
    // Counts how many different tokens occur, not how often, and matches inside words: "tab" is
    // found in "table". With the tokens "use" and "tabs", an entry containing both scores 2.
    for (const auto& t : tokens) score += text.find(t) != std::string::npos ? 1 : 0;
    if (score > 0) scored.emplace_back(score, std::move(e));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.name < b.second.name;
  });
  // At most five entries are returned, highest score first and by name among equals.
  for (std::size_t i = 0; i < scored.size() && i < 5; ++i) load.entries.push_back(std::move(scored[i].second));
  return load;
}

}  // namespace tarvo::runtime::memory
