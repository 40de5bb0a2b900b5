#include "plugin/skill/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <system_error>

#include "common/json.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

Result<std::optional<std::string>> json_text(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
  return std::optional<std::string>(v.get<std::string>());
}

Result<SkillDisplayI18nText> json_display_text(const nlohmann::json& v) {
  if (!v.is_object()) return fail("invalid type: expected struct SkillDisplayI18nText");
  SkillDisplayI18nText out;
  bool name = false, description = false;
  for (const auto& [k, value] : v.items()) {
    if (k == "name" || k == "Name") {
      if (name) return fail("duplicate field `name`");
      name = true;
      auto t = json_text(value, k);
      if (!t) return fail(t.error());
      out.name = *t;
    } else if (k == "description" || k == "Description") {
      if (description) return fail("duplicate field `description`");
      description = true;
      auto t = json_text(value, k);
      if (!t) return fail(t.error());
      out.description = *t;
    }
  }
  return out;
}

// The scope of a global skill: Tenant when its marker says "tenant".
SkillScope global_scope(const fs::path& folder) {
  auto text = read_utf8_file(folder / ".scope");
  if (text && unicode::trim(*text) == "tenant") return SkillScope::Tenant;
  return SkillScope::Global;
}

bool name_rule(SkillScope scope, const std::string& name, const fs::path& candidate) {
  switch (scope) {
    case SkillScope::Tenant:
      return is_valid_skill_id(name);
    case SkillScope::Global:
      if (!is_valid_skill_id(name)) return false;
      if (!is_required_global_skill(name)) {
        TLOG_INFO(kSkillLoaderTarget, "skip non-required global skill '{}' from {}", name,
                  candidate.string());
        return false;
      }
      return true;
    default:
      return is_valid_skill_dir_name(name);
  }
}

// What a SKILL.md text parsed to, by file path. Rescans (every refresh of the registry) mostly meet
// unchanged files, and the reader costs more than reading the file; the whole text is compared, so a changed
// file is always parsed again. Bounded: past the limit it starts afresh.
//
// A file whose times were settled when its text was read (both older than that moment by more than any
// file system's time granularity) shows every later change in its identity, size or times, as a write or
// a replacement stamps the current time and nobody can set the change time back. For such an entry an
// equal stamp stands for an equal text and the file is not read again; any other entry is read and
// compared in full.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
  // Both times more than 3 seconds (beyond FAT's 2-second steps) before `read_at`.
  bool settled_at(const timespec& read_at) const {
    return std::max(mtime.tv_sec, ctime.tv_sec) + 3 < read_at.tv_sec;
  }
};

// A parsed text is kept whole, taken over from the scan's read buffer rather than copied, and its document
// without the body (the body is the text's tail): the whole text is never held twice.
struct ParsedText {
  std::string text;
  Result<ParsedSkillDocument> document;  // with an empty body
  std::size_t body_size = 0;
  FileStamp stamp;
  bool settled = false;

  Result<ParsedSkillDocument> copy() const {
    if (!document) return fail(document.error());
    return ParsedSkillDocument{document->frontmatter, text.substr(text.size() - body_size)};
  }
};

constexpr std::size_t kParseCacheLimit = 4096;

std::mutex& parse_cache_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, ParsedText>& parse_cache() {
  static std::unordered_map<std::string, ParsedText> cache;
  return cache;
}

// Whether any document is cached: a first scan need not stat a file before opening it.
bool any_cached_document() {
  std::lock_guard lock(parse_cache_mutex());
  return !parse_cache().empty();
}

// One look-up per file: the cached document of an unchanged settled file (which is then not read at all),
// else whether `path` has an entry whose text the read must be compared with.
struct CacheLookup {
  std::optional<Result<ParsedSkillDocument>> document;
  bool entry = false;
};
CacheLookup look_up_document(const std::string& path, const FileStamp& stamp) {
  std::lock_guard lock(parse_cache_mutex());
  auto found = parse_cache().find(path);
  if (found == parse_cache().end()) return {};
  if (!found->second.settled || !(found->second.stamp == stamp)) return {std::nullopt, true};
  return {found->second.copy(), true};
}

// Nothing when the text is not UTF-8. The check is made here: a text equal to a cached one passed it
// already. `text` is the caller's read buffer: a new cache entry takes it over, leaving it empty; `read_at`
// is when the reading of `text` began; `maybe_cached`: the path had an entry when the scan looked (a first
// scan spares the lookup).
std::optional<Result<ParsedSkillDocument>> parse_with_cache(const std::string& path, std::string& text,
                                                             const FileStamp& stamp, const timespec& read_at,
                                                             bool maybe_cached) {
  if (maybe_cached) {
    std::lock_guard lock(parse_cache_mutex());
    auto found = parse_cache().find(path);
    if (found != parse_cache().end() && found->second.text == text) {
      found->second.stamp = stamp;
      found->second.settled = stamp.settled_at(read_at);
      return found->second.copy();
    }
  }
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  auto document = parse_skill_frontmatter(text);
  ParsedText entry{{}, document ? Result<ParsedSkillDocument>(ParsedSkillDocument{document->frontmatter, {}})
                                : Result<ParsedSkillDocument>(fail(document.error())),
                   document ? document->body.size() : 0, stamp, stamp.settled_at(read_at)};
  entry.text = std::move(text);
  std::lock_guard lock(parse_cache_mutex());
  auto& cache = parse_cache();
  if (cache.size() >= kParseCacheLimit && !cache.contains(path)) cache.clear();
  cache.insert_or_assign(path, std::move(entry));
  return document;
}

// The rest of an open regular file into `out`, whose memory is kept from one file to the next.
// `size_hint`: the size its stat gave; one byte more finds the end (or a file that grew).
Status read_fd_into(int fd, std::size_t size_hint, std::string& out) {
  out.resize(size_hint + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::os_error(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // A regular file gives less than asked for only at its end: no second call to learn that.
    if (have < out.size()) break;
  }
  out.resize(have);
  return {};
}

}  // namespace

void clear_skill_parse_cache() {
  std::lock_guard lock(parse_cache_mutex());
  parse_cache().clear();
}

Result<ZuvonMeta> parse_zuvon_meta(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected struct ZuvonMeta");
  ZuvonMeta meta;
  bool has_map = false;
  for (const auto& [k, value] : parsed->items()) {
    if (k == "category") {
      auto t = json_text(value, k);
      if (!t) return fail(t.error());
      meta.category = *t;
    } else if (k == "displayI18n" || k == "display_i18n") {
      if (has_map) return fail("duplicate field `displayI18n`");
      has_map = true;
      if (!value.is_object()) return fail("invalid type for `" + k + "`, expected a map");
      for (const auto& [locale, entry] : value.items()) {
        auto text = json_display_text(entry);
        if (!text) return fail(text.error());
        meta.display_i18n[locale] = std::move(*text);
      }
    }
  }
  return meta;
}

void merge_zuvon_meta(SkillFrontmatter& frontmatter, const ZuvonMeta& meta) {
  if (!meta.display_i18n.empty()) frontmatter.metadata.display_i18n = meta.display_i18n;
  const bool blank = !frontmatter.category || unicode::trim(*frontmatter.category).empty();
  if (blank && meta.category && !unicode::trim(*meta.category).empty())
    frontmatter.category = std::string(unicode::trim(*meta.category));
}

namespace {

// An open file descriptor, closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<SkillIndex> scan_skill_dir(const std::vector<SkillRoot>& roots) {
  SkillIndex skills;
  std::string skill_md, relative, text, folder_text;
  const bool any_cached = any_cached_document();
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root.folder, ec)) continue;
    std::optional<std::string> resolved_root;
    if (auto r = platform::final_path(root.folder); r && !r->empty()) {
      std::string text = unicode::to_valid_utf8_lossy(r->string());
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      resolved_root = std::move(text);
    }
    const std::string& root_text = root.folder.native();
    // readdir's entry kinds spare a stat of every entry.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.folder.c_str()), ::closedir);
    if (!dir) return fail(platform::os_error("read skills root " + root.folder.string(), errno));
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0)
          return fail(platform::os_error("read skills root entry in " + root.folder.string(), errno));
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Built from its text, as `root.folder / name` would be, without copying the root's parsed components.
      folder_text.assign(root_text);
      if (!folder_text.empty() && folder_text.back() != '/') folder_text += '/';
      folder_text += name;
      fs::path candidate(folder_text);
      std::error_code dir_ec;
      bool link = entry->d_type == DT_LNK;
      bool folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        const fs::file_status own = fs::symlink_status(candidate, dir_ec);
        link = fs::is_symlink(own);
        folder = fs::is_directory(own);
      }
      if (link) folder = fs::is_directory(candidate, dir_ec);
      if (!folder) continue;
      if (!unicode::is_valid_utf8(name)) continue;
      if (!name_rule(root.scope, name, candidate)) continue;
      // Texts, not paths, for what only names a file: every path object splits itself into components.
      // The buffers keep their memory from one skill to the next.
      skill_md.assign(candidate.native()).append("/SKILL.md");
      // Opened below the listed folder: a lookup of two components rather than the whole path.
      relative.assign(name).append("/SKILL.md");
      // A settled file seen unchanged is not even opened; any other is opened and checked on its descriptor.
      struct stat st {};
      std::optional<Result<ParsedSkillDocument>> parsed;
      bool maybe_cached = false;
      if (any_cached && ::fstatat(::dirfd(dir.get()), relative.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
        auto cached = look_up_document(skill_md, FileStamp::of(st));
        parsed = std::move(cached.document);
        maybe_cached = cached.entry;
      } else {
        maybe_cached = any_cached;  // a file that is not regular now may have been before
      }
      Fd file;
      if (!parsed) {
        file.fd = ::openat(::dirfd(dir.get()), relative.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      }
      // A real folder below the resolved root is that root's path plus its name: resolving every component
      // of every skill again would cost more than reading it. A link is resolved on its own.
      Result<std::string> id = link || !resolved_root ? canonicalize_skill_dir(candidate)
                                                      : Result<std::string>(*resolved_root + "/" + name);
      if (!id) {
        TLOG_WARN(kSkillLoaderTarget, "skip invalid skill directory {}: {}", candidate.string(),
                  id.error().message());
        continue;
      }
      auto kept = skills.lower_bound(*id);
      if (kept != skills.end() && kept->first == *id) {
        TLOG_WARN(kSkillLoaderTarget, "duplicate canonical skill path '{}' kept from {}, ignored {}", *id,
                  scope_log_name(kept->second.scope), scope_log_name(root.scope));
        continue;
      }
      if (!parsed) {
        const FileStamp stamp = FileStamp::of(st);
        timespec read_at{};
        ::clock_gettime(CLOCK_REALTIME, &read_at);
        if (auto read = read_fd_into(file.fd, static_cast<std::size_t>(st.st_size), text); !read)
          return fail(read.error().context("read " + skill_md));
        parsed = parse_with_cache(skill_md, text, stamp, read_at, maybe_cached);
        if (!parsed) return fail(Error("stream did not contain valid UTF-8").context("read " + skill_md));
      }
      auto& doc = *parsed;
      if (!doc) {
        TLOG_ERROR(kSkillLoaderTarget, "Failed to parse skill {} at {}: {}", name, skill_md,
                   doc.error().message());
        continue;
      }
      // A sidecar that cannot be read (normally: there is none) is no sidecar.
      relative.assign(name).append("/.zuvon-meta.json");
      Fd sidecar_file{::openat(::dirfd(dir.get()), relative.c_str(), O_RDONLY | O_CLOEXEC)};
      if (auto bytes = sidecar_file.fd < 0 ? Result<std::string>(fail("no sidecar")) : read_fd_bytes(sidecar_file.fd)) {
        auto meta = parse_zuvon_meta(*bytes);
        if (meta)
          merge_zuvon_meta(doc->frontmatter, *meta);
        else
          TLOG_WARN(kSkillLoaderTarget, "parse .zuvon-meta.json at {} failed: {} (ignoring sidecar)",
                    candidate.native() + "/.zuvon-meta.json", meta.error().message());
      }
      const SkillScope scope = root.scope == SkillScope::Global ? global_scope(candidate) : root.scope;
      // The cached document was copied for this index; its parts move on from here.
      std::string key = *id;
      skills.emplace_hint(kept, std::move(key),
                          LoadedSkill{std::move(*id), name, std::move(candidate), std::move(doc->frontmatter),
                                      std::move(doc->body), scope});
    }
  }
  return skills;
}

}  // namespace tarvo::plugin::skill
