/*
 * Defines where a bundle's files live below the cache root and performs the steps that make a
 * version current. Versions sit in their own folders, and a small text file named "current" holds
 * "versions/" plus the name of the active one. An install is meant to be checked for its payload,
 * swapped into place and then made current by writing the pointer, so readers follow the pointer
 * to a complete folder. Names are validated as single segments and paths are compared by text
 * before anything is written.
 */
#include "runtime/managed_runtimes/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/unicode.h"

namespace tarvo::runtime::managed_runtimes {

namespace {

RuntimePathError unsafe_segment(std::string_view value, std::string_view label) {
  return {RuntimePathError::Kind::UnsafePathSegment,
          "runtime path " + std::string(label) + " must be a safe path segment: " + std::string(value)};
}

std::string trim_ws(std::string_view s) { return std::string(unicode::trim(s)); }

// Keeps an absent file apart from a failed read, because callers treat absence as "not installed"
// and a failure as an error.
enum class ReadOutcome { ok, missing, failed };
ReadOutcome read_whole(const fs::path& p, std::string& out, std::string& err) {
  auto text = read_file_text(p);
  if (text) {
    out = std::move(*text);
    return ReadOutcome::ok;
  }
  // ENOENT alone counts as missing; a denied permission or a file in place of a parent folder is a
  // failure.
  if (text.error().code == ENOENT) return ReadOutcome::missing;
  err = text.error().text;
  return ReadOutcome::failed;
}

// Follows links, and an error while looking counts as no.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Reads the whole file into memory. The errno value is kept beside the text so callers can branch
// on it; ENOENT reads "No such file or directory (os error 2)" on Linux.
tl::expected<std::string, FileReadError> read_file_text(const fs::path& path) {
  auto os_error = [](int code) {
    return FileReadError{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(os_error(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return tl::unexpected(os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Requires an absolute cache root and stores the cleaned bundle id, not the text passed in:
// "demo/" is kept as "demo".
tl::expected<ManagedRuntimeLayout, RuntimePathError> ManagedRuntimeLayout::create(fs::path cache_root,
                                                                                std::string bundle_id,
                                                                                std::optional<RuntimePlatform> platform) {
  if (!cache_root.is_absolute())
    return tl::unexpected(RuntimePathError{RuntimePathError::Kind::CacheRootNotAbsolute,
                                           "runtime cache root must be absolute: " + cache_root.string()});
  auto id = validate_runtime_path_segment(bundle_id, "bundle_id");
  if (!id) return tl::unexpected(id.error());
  return ManagedRuntimeLayout{std::move(cache_root), *id, platform};
}

// An absent platform means the host's, so a layout can name another platform explicitly.
RuntimePlatform resolve_runtime_platform(std::optional<RuntimePlatform> platform) {
  return platform.value_or(host_runtime_platform());
}

bool is_windows_platform(std::optional<RuntimePlatform> platform) {
  return resolve_runtime_platform(platform) == RuntimePlatform::WindowsX64;
}

// Accepts text that amounts to exactly one path component and returns that component. "1.2.3" and
// "1.2.3/" both give "1.2.3"; "a/b" has two parts, "" has none and "/a" begins at a root, so all
// three are refused.
tl::expected<std::string, RuntimePathError> validate_runtime_path_segment(std::string_view value,
                                                                         std::string_view label) {
  // Both separators count, so a name never smuggles in a second component on either system.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : value) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      if (parts.empty()) return tl::unexpected(unsafe_segment(value, label));  // a root
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (parts.size() != 1) return tl::unexpected(unsafe_segment(value, label));
  const std::string& name = parts[0];
  // A colon could name a drive or a stream on Windows, and a NUL would cut the path short in
  // system calls.
  if (name == "." || name == ".." || name.find(':') != std::string::npos || name.find('\0') != std::string::npos)
    return tl::unexpected(unsafe_segment(value, label));
  return name;
}

// A text file, not a link: its content is read with read_runtime_current_pointer.
fs::path runtime_current_pointer_name(const ManagedRuntimeLayout& l) { return l.bundle_dir() / "current"; }
fs::path runtime_versions_dir(const ManagedRuntimeLayout& l) { return l.bundle_dir() / "versions"; }
fs::path runtime_staging_dir(const ManagedRuntimeLayout& l) { return l.bundle_dir() / "staging"; }
fs::path runtime_downloads_dir(const ManagedRuntimeLayout& l) { return l.bundle_dir() / "downloads"; }

// Builds the path from a validated name without looking at the disk, so success does not mean that
// the version is installed.
tl::expected<fs::path, RuntimePathError> runtime_version_field(const ManagedRuntimeLayout& l, std::string_view version) {
  auto seg = validate_runtime_path_segment(version, "version");
  if (!seg) return tl::unexpected(seg.error());
  return runtime_versions_dir(l) / *seg;
}

// The one table of locations inside a version folder. The payload check, the package folders and
// the install record all read it, so a change here alters what counts as complete and what new
// records say. The references stay valid for the life of the program.
const RuntimeRelativePaths& runtime_relative_paths(RuntimePlatform platform) {
  static const RuntimeRelativePaths windows{"node/node.exe",  "node/npm.cmd", "node/npx.cmd",
                                            "python/python.exe", "uv/uv.exe", "uv/uvx.exe",
                                            "cloudflared/cloudflared.exe", "node/node_modules",
                                            "python/Lib/site-packages"};
  // The package folder carries the Python minor version, so a bundle with another one needs this
  // entry changed as well.
  static const RuntimeRelativePaths other{"node/bin/node", "node/bin/npm", "node/bin/npx",
                                          "python/bin/python3", "uv/bin/uv", "uv/bin/uvx",
                                          "cloudflared/cloudflared", "node/lib/node_modules",
                                          "python/lib/python3.12/site-packages"};
  return platform == RuntimePlatform::WindowsX64 ? windows : other;
}

// Compares component by component after resolving "." and ".." in the text. With root /c/b, the
// path /c/b/x is inside, while /c/bb and /c/b/../x are not; the root itself counts as inside.
// Links on disk are not followed.
bool path_is_inside(const fs::path& root, const fs::path& path) {
  const fs::path r = root.lexically_normal(), p = path.lexically_normal();
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    // A root written as "/c/b/" ends in an empty component that would match nothing in the path.
    if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator of the root
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

tl::expected<void, RuntimeInstallError> ensure_inside_runtime_bundle(const ManagedRuntimeLayout& l, const fs::path& path) {
  if (!path_is_inside(l.bundle_dir(), path)) return tl::unexpected(RuntimeInstallError::invalid_path(path.string()));
  return {};
}

// Takes the version out of the pointer text: "versions/1.2.3" with a final newline gives "1.2.3".
std::optional<std::string> parse_runtime_pointer_text(std::string_view text) {
  const std::string t = trim_ws(text);
  // Ten is the nine characters of "versions/" plus at least one for the name.
  if (t.size() < 10 || t.compare(0, 9, "versions/") != 0) return std::nullopt;
  std::string rest = t.substr(9);
  // Two dots are refused anywhere, so a name like "1..2" does not pass either.
  if (rest.find('/') != std::string::npos || rest.find('\\') != std::string::npos ||
      rest.find("..") != std::string::npos)
    return std::nullopt;
  return rest;
}

// Three results: a version, an empty optional when the pointer is absent or not of the expected
// form, and an error when it cannot be read as text. Callers must check both levels.
tl::expected<std::optional<std::string>, RuntimeManagerError> read_runtime_current_pointer(const ManagedRuntimeLayout& l) {
  std::string text, err;
  switch (read_whole(runtime_current_pointer_name(l), text, err)) {
    case ReadOutcome::missing: return std::optional<std::string>{};
    case ReadOutcome::failed:
      return tl::unexpected(RuntimeManagerError(RuntimeDependencyError{
          RuntimeDependencyError::Kind::ResolverUnavailable, {}, "failed to read runtime current pointer: " + err}));
    case ReadOutcome::ok: break;
  }
  if (!unicode::is_valid_utf8(text))
    return tl::unexpected(RuntimeManagerError(RuntimeDependencyError{
        RuntimeDependencyError::Kind::ResolverUnavailable, {},
        "failed to read runtime current pointer: stream did not contain valid UTF-8"}));
  return parse_runtime_pointer_text(text);
}

// Expects a version that already passed the segment check, since it is written as given and
// readers reject other forms. The pointer should be written last, once the version folder is
// complete.
tl::expected<void, RuntimeInstallError> write_runtime_current_pointer(const ManagedRuntimeLayout& l,
                                                                     const fs::path& pointer, std::string_view version) {
  if (auto r = ensure_inside_runtime_bundle(l, pointer); !r) return r;
  std::error_code ec;
  fs::create_directories(pointer.parent_path(), ec);
  if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
  // symlink_status looks at the entry itself, so a link to a folder is not refused; the rename
  // replaces the link.
  if (fs::is_directory(fs::symlink_status(pointer, ec)))
    return tl::unexpected(
        RuntimeInstallError::io("current pointer path must be a file, got directory: " + pointer.string()));
  // "current" becomes "current.tmp" in the same folder, because rename works only within one file
  // system.
  fs::path tmp = pointer;
  tmp.replace_extension("tmp");
  if (auto r = ensure_inside_runtime_bundle(l, tmp); !r) return r;
  const std::string text = "versions/" + std::string(version);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(RuntimeInstallError::io(std::strerror(errno)));
  // The content is flushed before the rename; otherwise a crash could leave the new name on an
  // empty file.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int werr = errno;
  ::close(fd);
  if (!written) {
    fs::remove(tmp, ec);
    return tl::unexpected(RuntimeInstallError::io(std::strerror(werr)));
  }
  // rename(2) then fsync of the folder: a reader sees the old or the new text, and the move survives a crash.
  if (::rename(tmp.c_str(), pointer.c_str()) != 0) {
    const int rerr = errno;
    fs::remove(tmp, ec);
    return tl::unexpected(RuntimeInstallError::io(std::strerror(rerr)));
  }
  // The new pointer is already visible at this point, so a failure to open or sync the folder is
  // not reported.
  int dfd = ::open(pointer.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// True when the pointer names this version and the folder's own record agrees. A missing file,
// broken JSON or a different version means false, so the caller can install again; just a failed
// read is an error.
tl::expected<bool, RuntimeInstallError> is_current_runtime_install(std::string_view version, const fs::path& version_dir,
                                                                  const fs::path& pointer) {
  std::string text, err;
  switch (read_whole(pointer, text, err)) {
    case ReadOutcome::missing: return false;
    case ReadOutcome::failed: return tl::unexpected(RuntimeInstallError::io(err));
    case ReadOutcome::ok: break;
  }
  if (trim_ws(text) != "versions/" + std::string(version)) return false;
  switch (read_whole(version_dir / "install.json", text, err)) {
    case ReadOutcome::missing: return false;
    case ReadOutcome::failed: return tl::unexpected(RuntimeInstallError::io(err));
    case ReadOutcome::ok: break;
  }
  // Parsing with exceptions off yields a discarded value for bad JSON, which the next line tests.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("bundleVersion");
  if (it == doc.end() || !it->is_string()) return false;
  return it->get<std::string>() == version;
}

// Requires each executable of the bundle to be a regular file and reports the first that is not.
// It looks at neither the content nor the execute bits.
tl::expected<void, RuntimeInstallError> verify_runtime_payload(RuntimePlatform platform, const fs::path& dir) {
  const auto& p = runtime_relative_paths(platform);
  for (const std::string* rel : {&p.python, &p.node, &p.npm, &p.npx, &p.uv, &p.uvx, &p.cloudflared}) {
    const fs::path full = dir / *rel;
    if (!is_regular(full)) return tl::unexpected(RuntimeInstallError::payload_missing(full.string()));
  }
  return {};
}

// Creates the package folders that an archive may leave out; existing ones are kept as they are.
tl::expected<void, RuntimeInstallError> ensure_runtime_package_dirs(RuntimePlatform platform, const fs::path& dir) {
  const auto& p = runtime_relative_paths(platform);
  for (const std::string* rel : {&p.node_modules, &p.python_site_packages}) {
    std::error_code ec;
    fs::create_directories(dir / *rel, ec);
    if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
  }
  return {};
}

// Moves a staged folder to its final place. An empty optional means nothing was there before;
// otherwise the result is the old folder's backup, which the caller can restore or delete. The
// renames need staging and versions on one file system.
tl::expected<std::optional<fs::path>, RuntimeInstallError> swap_runtime_version_dir(const ManagedRuntimeLayout& l,
                                                                                   const fs::path& staged,
                                                                                   const fs::path& target) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link also counts as occupied and is moved aside.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(staged, target, ec);
    if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
    return std::optional<fs::path>{};
  }
  const std::string name = target.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) return tl::unexpected(RuntimeInstallError::invalid_path(target.string()));
  const fs::path backup = runtime_staging_dir(l) / (name + ".previous");
  if (auto r = ensure_inside_runtime_bundle(l, backup); !r) return tl::unexpected(r.error());
  // A backup left by an earlier run would make the rename below fail, since a folder cannot
  // replace a non-empty one.
  if (fs::exists(fs::symlink_status(backup, ec))) {
    fs::remove_all(backup, ec);
    if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
  }
  fs::rename(target, backup, ec);
  if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
  // Between the two renames the target does not exist, so nothing may use this version during the
  // swap.
  fs::rename(staged, target, ec);
  if (ec) {
    // A separate code for the way back keeps ec, the cause of the failed swap, for the message.
    std::error_code ignored;
    fs::rename(backup, target, ignored);
    return tl::unexpected(RuntimeInstallError::io(ec.message()));
  }
  return std::optional<fs::path>{backup};
}

// Lists the commands added to the bundled Node by file name. Both places are searched, because
// Unix bundles keep them in node/bin and Windows ones directly in node; a folder that cannot be
// opened is passed over.
std::vector<std::string> list_managed_cli_commands(const fs::path& version_dir) {
  std::vector<std::string> out;
  for (const fs::path& dir : {version_dir / "node" / "bin", version_dir / "node"}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (sec || fs::is_directory(st) || fs::is_symlink(st)) continue;
      std::string name = unicode::to_valid_utf8_lossy(it->path().filename().string());
      // One ending at most is removed, so "tool", "tool.cmd" and "tool.ps1" all become "tool" and
      // are listed once.
      for (std::string_view ending : {".cmd", ".ps1", ".exe"}) {
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
          name.resize(name.size() - ending.size());
          break;
        }
      }
      // These come with Node itself and are not added commands.
      if (name.empty() || name == "node" || name == "npm" || name == "npx" || name == "corepack") continue;
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  // Cut after sorting, so the same names survive whatever order the folder was read in.
  if (out.size() > 128) out.resize(128);
  return out;
}

// Builds the JSON text of install.json, with paths relative to the version folder. The version
// must be valid UTF-8, because dump throws on other bytes.
std::string install_record_text(RuntimePlatform platform, std::string_view bundle_version) {
  using nlohmann::json;
  const auto& p = runtime_relative_paths(platform);
  json record;  // plain json: keys sorted by byte at every level
  record["bundleVersion"] = bundle_version;
  record["paths"] = {{"cloudflared", p.cloudflared}, {"node", p.node},       {"nodeModules", p.node_modules},
                     {"npm", p.npm},                 {"npx", p.npx},         {"python", p.python},
                     {"pythonSitePackages", p.python_site_packages},         {"uv", p.uv},
                     {"uvx", p.uvx}};
  record["platform"] = runtime_platform_key(platform);
  // path is the runtime's top folder and binPaths its executables; the version is recorded as
  // "unknown" because nothing here asks the binaries.
  auto runtime = [](json bins, const char* path) { return json{{"binPaths", std::move(bins)}, {"path", path}, {"version", "unknown"}}; };
  record["runtimes"] = {
      {"cloudflared", runtime({{"cloudflared", p.cloudflared}}, "cloudflared")},
      {"node", runtime({{"node", p.node}, {"npm", p.npm}, {"npx", p.npx}}, "node")},
      {"python", runtime({{"python", p.python}}, "python")},
      {"uv", runtime({{"uv", p.uv}, {"uvx", p.uvx}}, "uv")},
  };
  record["source"] = {{"kind", "managed-runtime"}};
  return record.dump(2);
}

}  // namespace tarvo::runtime::managed_runtimes
