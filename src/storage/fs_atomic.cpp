#include "storage/fs_atomic.h"
#include "common/async/io_thread_guard.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "common/async/runtime.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "storage/tarvo_home.h"
#include "storage/temp_sweep.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

// 32 lower-case hex digits: unique enough that a temporary name never meets someone else's.
std::string temporary_suffix() {
  std::string text = new_uuid_v4_text();
  std::erase(text, '-');
  return text;
}

std::atomic<int> g_fault_step{-1};
std::atomic<int> g_fault_code{0};

bool fault_at(testing::AtomicWriteStep step) { return g_fault_step.load() == static_cast<int>(step); }

// The folders of the data home written through here in this process, as already noted in its list.
struct NotedFolders {
  std::mutex mutex;
  std::optional<fs::path> home;
  std::set<std::string> noted;
};
NotedFolders& noted_folders() {
  static NotedFolders folders;
  return folders;
}

// Notes `folder` in the data home's list of the folders atomic writes go to before the first temporary is
// made there, so that the sweep at the next start looks into every folder a writer may have left one in,
// whichever writer it was. The conversation folders are swept one by one anyway and are not listed.
void note_writer_folder(const fs::path& folder) {
  const auto home = registered_data_home_dir_if_any();
  if (!home || folder.empty()) return;
  const fs::path relative = folder.lexically_normal().lexically_relative(home->lexically_normal());
  if (!is_listable_writer_folder(relative)) return;
  auto& folders = noted_folders();
  std::lock_guard lock(folders.mutex);
  if (folders.home != *home) {
    folders.home = *home;
    folders.noted.clear();
    for (auto& listed : read_writer_folders(*home)) folders.noted.insert(listed.generic_string());
  }
  const std::string line = relative.generic_string();
  if (folders.noted.contains(line)) return;
  // Appended, never rewritten: the list must not need a write of its own through here. Not noted when it
  // cannot be written, so that the next write tries again.
  const fs::path list_path = *home / kWriterFoldersFile;
  std::error_code ec;
  fs::create_directories(list_path.parent_path(), ec);
  std::ofstream list(list_path, std::ios::app | std::ios::binary);
  list << line << '\n';
  list.flush();
  if (list) folders.noted.insert(line);
}

}  // namespace

namespace testing {
void set_write_atomic_fault(std::optional<AtomicWriteStep> step, int os_code) {
  g_fault_code.store(os_code);
  g_fault_step.store(step ? static_cast<int>(*step) : -1);
}
}  // namespace testing

fs::path atomic_temporary_name(const fs::path& destination) {
  return fs::path(destination.native() + ".tmp." + temporary_suffix());
}

fs::path atomic_temporary_path(const fs::path& destination) {
  note_writer_folder(destination.parent_path());
  return atomic_temporary_name(destination);
}

void note_temporary_folder(const fs::path& folder) { note_writer_folder(folder); }

namespace {

Status write_atomic_to(const fs::path& destination, std::string_view content, bool note_folder) {
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error("create parent: " + parent.string(), platform::os_error(ec.value())));
  }

  const fs::path tmp = note_folder ? atomic_temporary_path(destination) : atomic_temporary_name(destination);
  auto created = platform::File::create_new(tmp);
  // A name that already exists belongs to someone else: never delete it.
  if (!created) return fail(Error("create tmp: " + tmp.string(), created.error()));
  platform::File file = std::move(*created);

  auto abandon = [&](std::string context, const Error& cause) -> Status {
    file.close();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(Error(std::move(context), cause));
  };

  if (auto st = file.write_all(content); !st) return abandon("write tmp: " + tmp.string(), st.error());

  if (auto attrs = platform::file_attributes(destination)) {
    Status kept = fault_at(testing::AtomicWriteStep::PreservePermissions)
                      ? fail(platform::os_error(g_fault_code.load()))
                      : file.set_attributes(*attrs);
    if (!kept) return abandon("preserve permissions: " + destination.string(), kept.error());
  }

  // After the last change to the temporary, so that this one flush covers its data and its permissions
  // and the move need not flush it again.
  Status synced =
      fault_at(testing::AtomicWriteStep::Sync) ? fail(platform::os_error(g_fault_code.load())) : file.sync();
  if (!synced) return abandon("sync tmp: " + tmp.string(), synced.error());

  if (auto st = platform::replace_synced_file(tmp, destination); !st)
    return abandon("replace tmp \u2192 " + destination.string(), st.error());
  file.close();
  return {};
}

}  // namespace

Status write_atomic(const fs::path& destination, std::string_view content) {
  TARVO_ASSERT_OFF_IO_THREAD("storage::write_atomic");
  return write_atomic_to(destination, content, true);
}

Status write_atomic_in_swept_folder(const fs::path& destination, std::string_view content) {
  TARVO_ASSERT_OFF_IO_THREAD("storage::write_atomic_in_swept_folder");
  return write_atomic_to(destination, content, false);
}

Status write_replacing(const fs::path& destination, const fs::path& temporary, std::string_view content,
                       std::optional<unsigned> file_mode) {
  TARVO_ASSERT_OFF_IO_THREAD("storage::write_replacing");
  note_writer_folder(temporary.parent_path());
  auto out = platform::File::create_truncate(temporary);
  if (!out) return fail(out.error());
  if (file_mode) {
    if (auto st = out->set_attributes(*file_mode); !st) return st;
  }
  if (auto st = out->write_all(content); !st) return st;
  if (auto st = out->sync(); !st) return st;
  out->close();
  std::error_code ec;
  fs::rename(temporary, destination, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return {};
}

Status remove_dir_all_with_retry(const fs::path& folder, const std::function<Status(const fs::path&)>& remover) {
  if (async::Runtime::on_io_thread())
    return fail("remove_dir_all_with_retry sleeps between attempts: call it through run_blocking");
  Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Status st = remover ? remover(folder) : platform::remove_tree(folder);
    if (st || platform::is_not_found(st.error())) return {};
    last = st.error();
    if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(150 * attempt));
  }
  return fail(last);
}

}  // namespace tarvo::storage
