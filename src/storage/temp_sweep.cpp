#include "storage/temp_sweep.h"

#include <fstream>
#include <string>
#include <system_error>

#include "common/path_text.h"
#include "logging/logging.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::storage::fs_atomic";
constexpr std::string_view kInfix = ".tmp.";
constexpr std::size_t kHexDigits = 32;

bool is_real_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
}

// A listed folder that is no link, from the listing's own entry kind where it has one.
bool is_real_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return !entry.is_symlink(ec) && !ec && entry.is_directory(ec) && !ec;
}

// A record written whole through "<name>.json.tmp": a persona, an employee's files, an agenda item.
bool is_record_temporary_name(std::string_view name) {
  return name.size() > 9 && name.substr(name.size() - 9) == ".json.tmp";
}

// A folder the sweep looks into: its path below its base ("" for the base itself), whether its real
// sub-folders are looked into as well, whether it is a folder of whole-file records (whose
// "<name>.json.tmp" temporaries go too), and whether writers of their own made temporaries there under
// hidden names (which go too). None holds user files.
struct KnownFolder {
  const char* path;
  bool deep;
  bool records;
  bool hand_made = false;
  // A folder only one writer of the program writes in, every name of it ending in ".tmp" one of its
  // temporaries: a task list's ("<id>.tmp", ".highwatermark.tmp"), a template cache's, the sync bases'.
  bool any_tmp = false;
};

// Below the data home itself: the chat platforms' downloads among them.
constexpr KnownFolder kHomeFolders[] = {
    {"global", true, false},
    {"crypto", false, false, false, true},  // a key file replaced through "<name>.tmp"
    {"global/updater", false, false, false, true},  // "meta.json" replaced through "meta.json.tmp" earlier
    {"expert-team-templates-cache", true, false, false, true},
    {"employee-templates-cache", true, false, false, true},
    {"tmp/telegram_downloads", false, false, true},
    {"tmp/whatsapp_downloads", false, false, true},
    {"tmp/wecom_downloads", false, false, true},
    {"tmp/wechat_downloads", false, false, true},
    {"tmp/feishu_downloads", false, false, true},
    {"tmp/dingtalk_downloads", false, false, true},
};

// Below every store root: the data home and each account folder of `users`. The conversation folders are
// looked into one by one (not the user files below them).
constexpr KnownFolder kStoreRootFolders[] = {
    {"", false, false},
    {"cloud-storage", true, false},
    {"cloud-storage/bases", false, false, false, true},  // "<hash>.bin" replaced through "<hash>.bin.tmp"
    {"turn_stages", false, false},  // a run's stages, "<conversation>.json" written whole
    {"personas", false, true},
    {"employees", true, true},
    {"agenda/items", false, true},
    {"profile/avatars", false, false, true},
    {"channels", true, false, true},  // each platform's configuration, sessions and pairings
    // The document previews, one folder an entry: the cache's copies, the converter's PDFs and the
    // renderer's pages are written under hidden ".preview-*.tmp" and ".page-*.tmp" names there.
    {"shared/cache/file-preview", true, false, true},
    {"tasks", true, false, false, true},  // the task lists outside a conversation, one folder a list
};

struct Sweep {
  std::chrono::seconds min_age;
  fs::file_time_type now;
  std::size_t removed = 0;
  bool records = false;  // the listing under way is a folder of whole-file records
  bool hand_made = false;  // the listing under way is a folder of writers with temporaries of their own
  bool any_tmp = false;  // the listing under way is a folder of one writer's ".tmp" temporaries
  bool conversations = true;  // whether the conversation folders are looked into
  std::vector<YoungTemporary>* young = nullptr;  // where the temporaries too young to go are told

  // The name first: it rules out nearly every file without a stat.
  void file(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (!is_atomic_temporary_name(name) && !is_fixed_temporary_name(name) &&
        !is_channel_config_temporary_name(name) && !(records && is_record_temporary_name(name)) &&
        !(hand_made && is_hand_made_temporary_name(name)) && !(any_tmp && name.ends_with(".tmp")))
      return;
    std::error_code ec;
    if (!fs::is_regular_file(entry.symlink_status(ec)) || ec) return;
    const auto written = entry.last_write_time(ec);
    if (ec) return;
    if (now - written < min_age) {
      if (young != nullptr) young->push_back({entry.path(), written});
      return;
    }
    if (fs::remove(entry.path(), ec)) {
      ++removed;
    } else if (ec) {
      TLOG_WARN(kTarget, "[storage] cannot remove stale temporary {}: {}", quoted_path(entry.path()),
                ec.message());
    }
  }

  // The files directly in `dir`; with `deep` also those of its real sub-folders, links never followed.
  void listing(const fs::path& dir, bool deep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (deep && is_real_dir(*it))
        listing(it->path(), true);
      else
        file(*it);
    }
  }

  // `known` below `base`, every folder on the way a real one: a link is never followed.
  void folder(const fs::path& base, const KnownFolder& known) {
    fs::path at = base;
    bool real = is_real_dir(at);
    for (const auto& part : fs::path(known.path)) {
      if (!real) return;
      at /= part;
      real = is_real_dir(at);
    }
    if (!real) return;
    records = known.records;
    hand_made = known.hand_made;
    any_tmp = known.any_tmp;
    listing(at, known.deep);
    records = false;
    hand_made = false;
    any_tmp = false;
  }

  void store_root(const fs::path& root) {
    for (const KnownFolder& known : kStoreRootFolders) folder(root, known);
    if (!conversations) return;
    const fs::path folder_of_conversations = root / "conversations";
    if (!is_real_dir(folder_of_conversations)) return;
    std::error_code ec;
    fs::directory_iterator it(folder_of_conversations, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (!is_real_dir(*it)) continue;
      listing(it->path(), false);
      conversation_tasks(it->path());
    }
  }

  // A conversation's task lists, its own and each team's: only the task store writes in those folders.
  void conversation_tasks(const fs::path& conversation) {
    folder(conversation, {"tasks", true, false, false, true});
    const fs::path teams = conversation / "teams";
    if (!is_real_dir(teams)) return;
    std::error_code ec;
    fs::directory_iterator it(teams, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
      if (is_real_dir(*it)) folder(it->path(), {"tasks", true, false, false, true});
  }
};

}  // namespace

bool is_atomic_temporary_name(std::string_view name) {
  if (name.size() <= kInfix.size() + kHexDigits) return false;
  const std::string_view tail = name.substr(name.size() - kHexDigits);
  const std::string_view infix = name.substr(name.size() - kHexDigits - kInfix.size(), kInfix.size());
  if (infix != kInfix) return false;
  for (char c : tail)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_fixed_temporary_name(std::string_view name) {
  for (std::string_view fixed :
       {"conv.json.tmp", "file_index.json.tmp", "pending.json.tmp", "index.json.tmp", "config.json.tmp",
        "state.json.tmp",
        // The cloud login (global/auth), a chat platform's pairings, the skill shares, the remembered
        // permissions, the cloud sync's last failure and the diagnostics upload's watermark (beside the
        // logs): each file replaced whole through its own name.
        "cloud_auth.tmp", "pending-pairings.json.tmp", "skill-share-history.json.tmp", "permissions.json.tmp",
        "last-run-failure.json.tmp", ".diag-watermark.json.tmp"})
    if (name == fixed) return true;
  return false;
}

bool is_channel_config_temporary_name(std::string_view name) {
  constexpr std::string_view kStart = ".config.json.";
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() <= kStart.size() + kEnd.size() || !name.starts_with(kStart) || !name.ends_with(kEnd))
    return false;
  const std::string_view numbers = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  const std::size_t dot = numbers.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == numbers.size()) return false;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    if (i != dot && !(numbers[i] >= '0' && numbers[i] <= '9')) return false;
  return true;
}

bool is_hand_made_temporary_name(std::string_view name) {
  if (name.starts_with(".tmp_")) return name.size() > 5;
  return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

bool is_listable_writer_folder(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative == ".") return false;
  for (const auto& part : relative) {
    if (part == ".." || part == "." || part.empty()) return false;
    if (part == "conversations") return false;
  }
  return true;
}

std::vector<fs::path> read_writer_folders(const fs::path& data_home) {
  std::vector<fs::path> out;
  std::ifstream list(data_home / kWriterFoldersFile, std::ios::binary);
  for (std::string line; std::getline(list, line);) {
    const fs::path relative(line);
    if (line.find('\0') == std::string::npos && is_listable_writer_folder(relative)) out.push_back(relative);
  }
  return out;
}

std::size_t sweep_atomic_temporaries(const fs::path& data_home, std::chrono::seconds min_age,
                                     fs::file_time_type now, bool conversation_folders,
                                     std::vector<YoungTemporary>* young) {
  Sweep sweep{min_age, now};
  sweep.conversations = conversation_folders;
  sweep.young = young;
  for (const KnownFolder& known : kHomeFolders) sweep.folder(data_home, known);
  sweep.store_root(data_home);
  const fs::path users = data_home / "users";
  if (is_real_dir(users)) {
    std::error_code ec;
    fs::directory_iterator it(users, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
      if (is_real_dir(it->path())) sweep.store_root(it->path());
  }
  // Every folder a writer noted: a folder reached through a link on the way is not entered.
  for (const fs::path& listed : read_writer_folders(data_home)) {
    fs::path at = data_home;
    bool real = true;
    for (const auto& part : listed) {
      at /= part;
      real = real && is_real_dir(at);
    }
    if (real) sweep.listing(at, false);
  }
  if (sweep.removed > 0)
    TLOG_INFO(kTarget, "[storage] removed {} stale temporary files of interrupted writes", sweep.removed);
  return sweep.removed;
}

std::size_t remove_unchanged_temporaries(const std::vector<YoungTemporary>& temporaries) {
  std::size_t removed = 0;
  for (const YoungTemporary& t : temporaries) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(t.path, ec)) || ec) continue;
    const auto written = fs::last_write_time(t.path, ec);
    if (ec || written != t.written) continue;
    if (fs::remove(t.path, ec)) {
      ++removed;
    } else if (ec) {
      TLOG_WARN(kTarget, "[storage] cannot remove stale temporary {}: {}", quoted_path(t.path), ec.message());
    }
  }
  return removed;
}

std::size_t sweep_log_temporaries(const fs::path& log_root, std::chrono::seconds min_age,
                                  fs::file_time_type now) {
  Sweep sweep{min_age, now};
  sweep.folder(log_root, {"", false, false});
  sweep.folder(log_root, {"logs", false, false});
  return sweep.removed;
}

}  // namespace tarvo::storage
