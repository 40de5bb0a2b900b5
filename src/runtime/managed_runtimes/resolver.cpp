/*
 * Finds the executables of the installed managed runtimes and tells whether they are present.
 * resolve_managed_runtime_install reads the version folder's name from the bundle's "current"
 * file, checks it, builds the host platform's paths and requires the files to exist.
 * BundleRuntimeResolver offers that through the resolver interface. is_managed_runtime_ready takes
 * a layout instead and answers only yes or no, after a shorter check.
 */
#include "runtime/managed_runtimes/resolver.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/unicode.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"

namespace tarvo::runtime::managed_runtimes {

namespace fs = std::filesystem;

namespace {

RuntimeDependencyError unavailable(std::string text) {
  return {RuntimeDependencyError::Kind::ResolverUnavailable, {}, std::move(text)};
}

// Follows symbolic links, so a link to a regular file counts. The error_code overload turns a
// failed lookup into false instead of an exception.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

ManagedRuntimePaths runtime_paths(RuntimePlatform platform, const fs::path& dir) {
  // The initializers follow the field order of ManagedRuntimePaths. Every field has the same type,
  // so a swapped pair would still compile. Nothing here touches the disk.
  const auto& r = runtime_relative_paths(platform);
  return {dir / r.python, dir / r.node, dir / r.npm, dir / r.npx, dir / r.uv, dir / r.uvx, dir / r.node_modules,
          dir / r.python_site_packages};
}

tl::expected<ManagedRuntimePaths, RuntimeDependencyError> managed_runtime_paths(const fs::path& dir) {
  ManagedRuntimePaths p = runtime_paths(host_runtime_platform(), dir);
  // The order decides which label is reported: a relative folder such as "v1" fails at "node"
  // first.
  const std::pair<const char*, const fs::path*> labelled[] = {
      {"node", &p.node}, {"npm", &p.npm}, {"npx", &p.npx}, {"python", &p.python}, {"uv", &p.uv},
      {"uvx", &p.uvx}, {"node_modules", &p.node_modules}, {"python_site_packages", &p.python_site_packages}};
  for (const auto& [label, path] : labelled)
    if (!path->is_absolute())
      return tl::unexpected(RuntimeDependencyError{RuntimeDependencyError::Kind::NotAbsolute, label, path->string()});
  return p;
}

tl::expected<ResolvedManagedRuntimeInstall, RuntimeDependencyError> resolve_managed_runtime_install(const fs::path& bundle) {
  if (!bundle.is_absolute())
    return tl::unexpected(
        RuntimeDependencyError{RuntimeDependencyError::Kind::NotAbsolute, "runtime_bundle_root", bundle.string()});
  const fs::path pointer = bundle / "current";
  auto raw = read_file_text(pointer);
  if (!raw) return tl::unexpected(unavailable("failed to read runtime current pointer " + pointer.string() + ": " + raw.error().text));
  // Trimming lets the file end in a newline: "1.4.0\n" names the folder "1.4.0".
  const std::string text(unicode::trim(*raw));
  // Empty text would name the bundle folder itself, and a leading slash would make the join below
  // drop `bundle`. The ".." test looks at the whole text, so a name like "1..2" is refused too.
  if (text.empty() || text.front() == '/' || text.find("..") != std::string::npos)
    return tl::unexpected(unavailable("runtime current pointer is invalid: " + text));
  const fs::path install = bundle / text;
  if (!install.is_absolute())
    return tl::unexpected(
        RuntimeDependencyError{RuntimeDependencyError::Kind::NotAbsolute, "runtime_install_dir", install.string()});
  if (!path_is_inside(bundle, install)) return tl::unexpected(unavailable("runtime current pointer escapes bundle root: " + text));
  auto paths = managed_runtime_paths(install);
  if (!paths) return tl::unexpected(paths.error());
  // node_modules and python_site_packages are not in this list, so their absence does not fail the
  // resolve.
  const std::pair<const char*, fs::path> required[] = {{"node", paths->node},     {"npm", paths->npm},
                                                       {"npx", paths->npx},       {"python", paths->python},
                                                       {"uv", paths->uv},         {"uvx", paths->uvx},
                                                       {"install_json", install / "install.json"}};
  for (const auto& [label, path] : required)
    if (!is_regular(path))
      return tl::unexpected(RuntimeDependencyError{RuntimeDependencyError::Kind::Missing, label, path.string()});
  return ResolvedManagedRuntimeInstall{install, *paths};
}

bool is_managed_runtime_ready(const ManagedRuntimeLayout& layout) {
  auto pointer = read_runtime_current_pointer(layout);
  // Two separate cases: reading the pointer failed, or it succeeded and there is no current
  // version.
  if (!pointer || !*pointer) return false;
  auto dir = runtime_version_field(layout, **pointer);
  if (!dir) return false;
  const auto p = runtime_paths(host_runtime_platform(), *dir);
  // Only these three files are tested, so a true result does not promise that
  // resolve_managed_runtime_install succeeds, which also wants npm, npx, uvx and install.json.
  return is_regular(p.node) && is_regular(p.python) && is_regular(p.uv);
}

namespace {
class BundleRuntimeResolver final : public ManagedRuntimeResolver {
 public:
  explicit BundleRuntimeResolver(std::filesystem::path bundle_dir) : bundle_dir_(std::move(bundle_dir)) {}
  tl::expected<ManagedRuntimePaths, RuntimeDependencyError> resolve() const override {
    // Nothing is cached: each call reads the pointer again, so a changed "current" takes effect on
    // the next resolve.
    auto install = resolve_managed_runtime_install(bundle_dir_);
    if (!install) return tl::unexpected(install.error());
    return install->paths;
  }

 private:
  std::filesystem::path bundle_dir_;
};
}  // namespace

// The folder is not examined here; a relative or missing one shows up as an error from resolve().
SharedManagedRuntimeResolver make_bundle_runtime_resolver(std::filesystem::path bundle_dir) {
  return std::make_shared<const BundleRuntimeResolver>(std::move(bundle_dir));
}

}  // namespace tarvo::runtime::managed_runtimes
