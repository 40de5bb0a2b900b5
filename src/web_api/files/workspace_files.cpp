/*
 * Resolves paths inside a workspace folder and lists its folders in natural name order. A relative
 * path passes two checks: first its text, in workspace_relative_path, then its place on disk,
 * where canonical_path resolves links and path_within compares the result with the canonical root.
 * Both are needed, because the text cannot show where a link leads. An artifact path is absolute
 * and goes through the second check alone. Listings are sorted by one of two routines, one for
 * ASCII names and one for the rest, which have to give the same order.
 */
#include "web_api/files/workspace_files.h"
#include "common/async/io_thread_guard.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>

#include "common/time_text.h"
#include "common/unicode.h"
#include "platform/files.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

ApiError refused(std::string text) { return unprocessable_error(std::move(text)); }

// Matches "C:" as well as "c:notes", whatever the platform.
bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

// Both slashes separate on every platform, so "a\..\b" is split into three parts and its ".." is
// found.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// One unit of the natural order: a run of ASCII digits, or one character's lower-case mapping.
struct NameToken {
  bool digits = false;
  std::string text;
};

// "File10.txt" gives nine tokens: f, i, l, e, 10, the dot, t, x, t.
std::vector<NameToken> name_tokens(std::string_view name) {
  std::vector<NameToken> out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[pos]);
    if (c >= '0' && c <= '9') {
      std::size_t end = pos;
      while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
      // The run stays text, so a number of any length can be compared without overflow.
      out.push_back({true, std::string(name.substr(pos, end - pos))});
      pos = end;
    } else if (c < 0x80) {
      out.push_back({false, std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c))});
      ++pos;
    } else {
      const std::size_t start = pos;
      (void)unicode::next_scalar(name, pos);
      // Steps over one byte if the decoder did not advance, so that the loop always ends.
      if (pos == start) ++pos;
      out.push_back({false, unicode::to_lower(name.substr(start, pos - start))});
    }
  }
  return out;
}

// Compares two runs by value without converting them. With leading zeros gone, the longer run is
// the larger number: "9" against "10" is decided by 1 < 2 digits. "7" and "007" have the same
// value, and the shorter text comes first.
std::strong_ordering digit_run_order(std::string_view a, std::string_view b) {
  auto significant = [](std::string_view run) {
    const auto first = run.find_first_not_of('0');
    // A run of zeros alone keeps one "0", so "00" and "0" are equal in value and differ only by
    // length.
    return first == std::string_view::npos ? std::string_view("0") : run.substr(first);
  };
  const std::string_view na = significant(a), nb = significant(b);
  if (na.size() != nb.size()) return na.size() <=> nb.size();
  if (auto c = na.compare(nb); c != 0) return c <=> 0;
  return a.size() <=> b.size();  // the same number: fewer leading zeros first
}

std::strong_ordering token_order(const std::vector<NameToken>& a, const std::vector<NameToken>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const NameToken& x = a[i];
    const NameToken& y = b[i];
    if (x.digits && y.digits) {
      if (auto c = digit_run_order(x.text, y.text); c != 0) return c;
      continue;
    }
    // A digit against another character: the digit stands for itself.
    const std::string_view xs = x.digits ? std::string_view(x.text).substr(0, 1) : std::string_view(x.text);
    const std::string_view ys = y.digits ? std::string_view(y.text).substr(0, 1) : std::string_view(y.text);
    if (auto c = xs.compare(ys); c != 0) return c <=> 0;
  }
  // All shared tokens are equal, so the shorter name comes first: "a" before "ab".
  return a.size() <=> b.size();
}

// The name pointer refers to a string inside the entries, which therefore must not be moved or
// resized until the sort has finished.
struct SortKey {
  bool directory = false;
  std::vector<NameToken> tokens;
  const std::string* name = nullptr;  // the raw bytes, for the final tie-break
};

// Folders come before files, then the tokens decide. "A.txt" and "a.txt" have equal tokens, so
// their bytes put "A.txt" first.
bool key_less(const SortKey& a, const SortKey& b) {
  if (a.directory != b.directory) return a.directory;
  if (auto c = token_order(a.tokens, b.tokens); c != 0) return c < 0;
  return *a.name < *b.name;
}

std::string os_text(int code) { return platform::os_error(code).message(); }

// Lets a unique_ptr close the folder on every return from the listing, the error returns included.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Checks and normalises the text alone, without touching the disk. "a//./b" becomes "a/b", while
// "" and "." become an empty path that stands for the workspace itself. Any ".." is refused, even
// in "a/../b", which would stay inside.
std::optional<fs::path> workspace_relative_path(std::string_view text) {
  // The system calls stop at a NUL, so the path opened would be shorter than the one checked.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // A leading separator is a root, and two of them a UNC, device or verbatim prefix.
  if (!text.empty() && is_separator(text.front())) return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  bool first = true;
  // The bound includes the size, so an empty text runs once and "a/" ends with an empty part,
  // which is skipped. After the last part, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    // Only the first part can be a drive; in "x/c:" the second part is taken as an ordinary name.
    if (first && is_drive_prefix(part)) return std::nullopt;
    first = false;
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// Resolves links, "." and ".." through realpath, so the whole path must exist. The call blocks on
// the file system, hence the assertion on the thread.
Result<fs::path> canonical_path(const fs::path& path) {
  TARVO_ASSERT_OFF_IO_THREAD("canonical_path");
  if (path.empty()) return fail(platform::os_error(ENOENT));
  // With a null buffer realpath allocates the result itself, and it must be released with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(platform::os_error(errno));
  return fs::path(real.get());
}

// Compares whole components, so "/work/ab" is not within "/work/a" although the text begins alike.
// A path is within itself. Both arguments should be canonical, since links and ".." are not
// resolved here.
bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
    ++p;
  }
  return true;
}

// A size or time that is not known is sent as null, so the keys are the same for every entry.
nlohmann::json to_json(const WorkspaceDirectoryEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["accessible"] = entry.accessible;
  out["expandable"] = entry.directory;
  out["kind"] = entry.directory ? "directory" : "file";
  out["modifiedAt"] = entry.modified_at ? nlohmann::json(*entry.modified_at) : nlohmann::json(nullptr);
  out["name"] = entry.name;
  out["relativePath"] = entry.relative_path;
  out["size"] = entry.size ? nlohmann::json(*entry.size) : nlohmann::json(nullptr);
  return out;
}

// Two names with equal tokens are separated by their bytes, so only identical names compare equal.
std::strong_ordering natural_name_order(std::string_view a, std::string_view b) {
  if (auto c = token_order(name_tokens(a), name_tokens(b)); c != 0) return c;
  return a.compare(b) <=> 0;
}

// This order is also written out in key_less and in the comparison of the ASCII sort; a change to
// one has to be made in all three.
bool listing_order_less(const WorkspaceDirectoryEntry& a, const WorkspaceDirectoryEntry& b) {
  if (a.directory != b.directory) return a.directory;
  return natural_name_order(a.name, b.name) < 0;
}

std::string workspace_time_text(const std::timespec& time) {
  using namespace std::chrono;
  // The sum is in nanoseconds and is cast to the clock's own tick, which may be coarser.
  const auto point = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(time.tv_sec) + nanoseconds(time.tv_nsec)));
  return format_rfc3339(point);
}

namespace {

void sort_by_tokens(const std::vector<WorkspaceDirectoryEntry>& entries, std::vector<std::size_t>& order);

// token_order over two ASCII names already in lower case, walked in place: a digit run is one token, every
// other byte another.
std::strong_ordering ascii_natural_order(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // For "img2" and "img10" the letters match one by one, then the runs "2" and "10" are
      // compared as numbers and "img2" comes first.
      if (auto c = digit_run_order(a.substr(i, ie - i), b.substr(j, je - j)); c != 0) return c;
      i = ie;
      j = je;
      continue;
    }
    // A digit against another byte stands for itself; two equal bytes are two one-byte tokens.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    // When only one of the two is a digit the bytes differ, so the walk ends here and never steps
    // into the middle of a digit run.
    if (x != y) return x <=> y;
    ++i;
    ++j;
  }
  // The name with tokens left has more of them.
  return (i < a.size()) <=> (j < b.size());
}

}  // namespace

// Any failure to resolve, open or read the folder refuses the whole listing, while an entry that
// cannot be looked at is still listed, as not accessible.
ApiResult<std::vector<WorkspaceDirectoryEntry>> list_workspace_directory(const fs::path& workspace,
                                                                         std::string_view path) {
  auto relative = workspace_relative_path(path);
  if (!relative) return tl::unexpected(refused("Workspace directory path must be relative and remain inside the workspace"));
  auto root = canonical_path(workspace);
  if (!root) return tl::unexpected(refused("Cannot resolve authorized workspace: " + root.error().message()));
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return tl::unexpected(refused("Authorized workspace is not a directory"));
  // An empty relative path is the root, which has already been resolved.
  auto target = relative->empty() ? Result<fs::path>(*root) : canonical_path(*root / *relative);
  if (!target) return tl::unexpected(refused("Cannot resolve workspace directory: " + target.error().message()));
  // A link "out" to /etc passes the text check, resolves to /etc and is refused here.
  if (!path_within(*target, *root) || ::stat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return tl::unexpected(refused("Workspace directory is outside the authorized workspace"));

  std::unique_ptr<DIR, DirCloser> dir(::opendir(target->c_str()));
  if (!dir) return tl::unexpected(refused("Cannot read workspace directory: " + os_text(errno)));

  // Entries keep the caller's spelling of the folder: "src" and "src/" both give "src/a.c", and an
  // empty path gives "a.c".
  const std::string prefix =
      path.empty() || is_separator(path.back()) ? std::string(path) : std::string(path) + "/";
  std::vector<WorkspaceDirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return tl::unexpected(refused("Cannot read workspace entry: " + os_text(errno)));
      break;
    }
    // Copied at once, because the next readdir may overwrite the entry.
    const std::string raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    WorkspaceDirectoryEntry entry;
    // The answer needs valid UTF-8, while the system calls below need the name's exact bytes, so
    // both forms are kept.
    entry.name = unicode::to_valid_utf8_lossy(raw);
    entry.relative_path = unicode::to_valid_utf8_lossy(prefix + raw);
    const fs::path full = *target / raw;
    // The folder is canonical, so an entry that is no link is canonical as it stands: only links need
    // resolving, which keeps a large folder at one metadata read per entry.
    struct stat meta {};
    // lstat describes the link itself, which is how a link is recognised.
    const bool looked = ::lstat(full.c_str(), &meta) == 0;
    const bool link = looked && S_ISLNK(meta.st_mode);
    bool inside = looked && !link;
    if (link) {
      // A dangling link, or one that leads out of the workspace, stays in the listing with
      // accessible false and without size or time.
      auto real = canonical_path(full);
      inside = real && path_within(*real, *root);
    }
    if (inside) {
      entry.accessible = true;
      // For a link, the second read replaces its own metadata with that of its target; for other
      // entries the lstat result already serves.
      if (!link || ::stat(full.c_str(), &meta) == 0) {
        entry.directory = S_ISDIR(meta.st_mode);
        if (!entry.directory) entry.size = static_cast<std::uint64_t>(meta.st_size);
        entry.modified_at = workspace_time_text(meta.st_mtim);
      }
    }
    entries.push_back(std::move(entry));
  }

  // Holds indices into entries. The token sort rearranges them in place, while the ASCII branch
  // overwrites them all.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Names of ASCII alone, the usual case, are ordered over their lower-case copies without building
  // tokens: the same order as the tokens give, at a few bytes per entry, so that a large folder's sort
  // stays within the cache.
  const bool ascii = std::all_of(entries.begin(), entries.end(), [](const WorkspaceDirectoryEntry& e) {
    return std::all_of(e.name.begin(), e.name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  });
  if (ascii) {
    // One buffer of all lower-case names and small keys into it, sorted themselves: the comparisons walk
    // memory side by side instead of chasing each entry.
    struct Key {
      // Positions are 32 bits wide to keep the keys small, so the names of one folder together
      // must stay below 4 GiB.
      std::uint32_t offset, size, index;
      bool directory;
    };
    std::string folded;
    std::vector<Key> keys(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The offset is taken before the name is appended: "Ab" and "c" give the buffer "abc" with
      // keys at 0 and 2, of sizes 2 and 1.
      keys[i] = {static_cast<std::uint32_t>(folded.size()),
                 static_cast<std::uint32_t>(entries[i].name.size()), static_cast<std::uint32_t>(i),
                 entries[i].directory};
      for (const char c : entries[i].name)
        folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    }
    // Taken only once the buffer is complete, since appending may move its memory.
    const std::string_view all = folded;
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      if (a.directory != b.directory) return a.directory;
      if (auto c = ascii_natural_order(all.substr(a.offset, a.size), all.substr(b.offset, b.size)); c != 0)
        return c < 0;
      return entries[a.index].name < entries[b.index].name;
    });
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  } else {
    sort_by_tokens(entries, order);
  }
  std::vector<WorkspaceDirectoryEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in the order, so no entry is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

namespace {

// Sorts the indices and leaves the entries in place, because the keys point at their names.
void sort_by_tokens(const std::vector<WorkspaceDirectoryEntry>& entries, std::vector<std::size_t>& order) {
  // The keys are built once per entry: the comparison runs n log n times.
  std::vector<SortKey> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys[i] = SortKey{entries[i].directory, name_tokens(entries[i].name), &entries[i].name};
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
}

}  // namespace

// Unlike the listing, a blank path is refused. The trim serves that test only: " a.txt" is looked
// up with its leading space.
ApiResult<fs::path> resolve_workspace_file_in(const fs::path& workspace, std::string_view path) {
  std::optional<fs::path> relative;
  if (!unicode::trim(path).empty()) relative = workspace_relative_path(path);
  if (!relative) return tl::unexpected(refused("工作目录文件路径必须是相对路径"));
  auto root = canonical_path(workspace);
  if (!root) return tl::unexpected(refused("无法读取工作目录: " + root.error().message()));
  auto target = canonical_path(*root / *relative);
  if (!target) return tl::unexpected(refused("无法读取工作目录文件: " + target.error().message()));
  struct stat st {};
  // The checks run on the resolved target, so a link inside the workspace to a file outside is
  // refused, as is a folder, "." included.
  if (!path_within(*target, *root) || ::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return tl::unexpected(refused("工作目录文件不在授权范围内"));
  return std::move(*target);
}

// Turns an absolute path into one relative to the workspace: with the root /w, "/w/out/a.png"
// answers "out/a.png".
ApiResult<std::string> resolve_workspace_artifact(const fs::path& workspace, std::string_view artifact_path) {
  const std::string_view trimmed = unicode::trim(artifact_path);
  if (trimmed.empty() || trimmed.front() != '/') return tl::unexpected(refused("生成文件路径无效"));
  auto root = canonical_path(workspace);
  if (!root) return tl::unexpected(refused("无法读取工作目录: " + root.error().message()));
  auto target = canonical_path(fs::path(std::string(trimmed)));
  if (!target) return tl::unexpected(refused("无法读取生成文件: " + target.error().message()));
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !path_within(*target, *root))
    return tl::unexpected(refused("生成文件不在该对话的授权工作目录内"));
  std::string relative;
  // path_within has shown that the root's components lead the target's, so they can be stepped
  // over without comparing: "/" and "w" for the root /w, which leaves "out" and "a.png".
  auto part = target->begin();
  for (auto b = root->begin(); b != root->end(); ++b)
    if (!b->empty()) ++part;
  for (; part != target->end(); ++part) {
    if (!relative.empty()) relative += '/';
    relative += part->string();
  }
  relative = unicode::to_valid_utf8_lossy(relative);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.empty()) return tl::unexpected(refused("生成文件路径无效"));
  return relative;
}

}  // namespace tarvo::web_api
