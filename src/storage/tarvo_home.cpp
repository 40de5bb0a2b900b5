#include "storage/tarvo_home.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "storage/temp_sweep.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::storage::tarvo_home";

struct Slot {
  std::mutex mutex;
  std::optional<fs::path> path;
};

Slot& slot() {
  static Slot s;
  return s;
}

// Components as a path's meaning sees them: repeated separators, "." parts and a trailing separator
// do not count.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || (s == "." && !first)) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<fs::path> try_data_home_dir() { return try_data_home_dir(platform::env_var_bytes("TARVO_HOME")); }

Result<fs::path> try_data_home_dir(const std::optional<std::string>& tarvo_home) {
  if (tarvo_home && unicode::is_valid_utf8(*tarvo_home)) return fs::path(*tarvo_home);
  fs::path profile = platform::user_profile_dir();
  if (profile.empty()) return fail("Cannot determine home directory");
  return profile / ".vostrand";
}

fs::path data_home_dir() {
  auto home = try_data_home_dir();
  if (!home) {
    TLOG_ERROR(kTarget, "{}", home.error().message());
    std::fprintf(stderr, "%s\n", home.error().message().c_str());
    std::exit(1);
  }
  return *home;
}

void register_data_home_dir(fs::path path) {
  std::lock_guard<std::mutex> lock(slot().mutex);
  if (!slot().path) slot().path = std::move(path);
}

fs::path registered_data_home_dir() {
  std::lock_guard<std::mutex> lock(slot().mutex);
  return slot().path ? *slot().path : fs::path(".");
}

std::optional<fs::path> registered_data_home_dir_if_any() {
  std::lock_guard<std::mutex> lock(slot().mutex);
  return slot().path;
}

Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  const fs::file_status status = fs::status(dir, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  if ((status.permissions() & others) == fs::perms::none) return {};
  fs::permissions(dir, others, fs::perm_options::remove, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return {};
}

Status ensure_data_home(const fs::path& data_home, TemporarySweep sweep) {
  // The root first: what lies below it (conversations, logs, keys) is then the user's alone, whatever the
  // modes its files were written with.
  for (const fs::path& dir : {data_home, data_home / "global", data_home / "global" / "auth", data_home / "users"})
    if (auto made = make_private_dir(dir); !made) return made;
  // The logs folder is made private where it can be; one that cannot be made is reported by what writes or
  // opens it (the logs-folder route names it), never by refusing the start.
  (void)make_private_dir(data_home / "logs");
  // A write cut short by a crash leaves its temporary beside the file; nothing else ever removes it.
  if (sweep == TemporarySweep::Now) sweep_atomic_temporaries(data_home);

  std::error_code ec;
  fs::directory_iterator it(data_home / "users", ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      TLOG_WARN(kTarget, "[storage] failed to remove legacy brand snapshots: {}",
                platform::os_error(ec.value()).full_text());
    return {};
  }
  for (fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    std::error_code st_ec;
    fs::file_status st = entry.symlink_status(st_ec);
    if (st_ec) {
      TLOG_WARN(kTarget, "[storage] failed to inspect user directory: {}",
                platform::os_error(st_ec.value()).full_text());
    } else if (fs::is_directory(st)) {
      // Links to folders are not followed: only real account folders are cleaned.
      fs::path brand = entry.path() / "brand.json";
      std::error_code rm_ec;
      if (!fs::remove(brand, rm_ec) && rm_ec && rm_ec != std::errc::no_such_file_or_directory)
        TLOG_WARN(kTarget, "[storage] failed to remove legacy brand snapshot {}: {}", brand.string(),
                  platform::os_error(rm_ec.value()).full_text());
    }
    it.increment(ec);
    if (ec) {
      TLOG_WARN(kTarget, "[storage] failed to inspect user directory: {}",
                platform::os_error(ec.value()).full_text());
      break;
    }
  }
  return {};
}

fs::path global_auth_dir(const fs::path& data_home) { return data_home / "global" / "auth"; }

bool path_starts_with(const fs::path& path, const fs::path& base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

std::optional<fs::path> home_agents_skills_dir(const fs::path& folder) {
  return home_agents_skills_dir(folder, platform::env_var_bytes("TARVO_HOME"));
}

std::optional<fs::path> home_agents_skills_dir(const fs::path& folder, const std::optional<std::string>& tarvo_home) {
  fs::path profile = platform::user_profile_dir();
  if (profile.empty()) return std::nullopt;
  // The raw bytes: a value that is not UTF-8 still names the folder the program would use.
  const fs::path data_home = tarvo_home ? fs::path(*tarvo_home) : profile / ".vostrand";
  if (folder.native() == data_home.native() || path_starts_with(folder, data_home))
    return profile / ".agents" / "skills";
  return std::nullopt;
}

fs::path managed_runtimes_cache_dir(const fs::path& data_home) {
  fs::path local = platform::local_app_data_dir();
  if (local.empty() || !local.is_absolute()) return data_home / "cache" / "vostrand-runtimes";
  return local / "vostrand-runtimes";
}

}  // namespace tarvo::storage
