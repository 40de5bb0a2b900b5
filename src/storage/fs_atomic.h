#pragma once
// Whole-file replacement that a reader never sees half-written, and folder removal that rides out
// transient failures.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage {

// Writes `content` to a fresh temporary file beside `destination` (its name + ".tmp." + 32 hex digits),
// flushes it, gives it the destination's attributes and moves it over the destination. On failure the
// destination is unchanged and no temporary file remains; the error names the failing step.
Status write_atomic(const std::filesystem::path& destination, std::string_view content);
// write_atomic for a folder the start-up sweep looks into by name (a task list, one folder a list), whose
// writes must not grow the list of the writers' folders.
Status write_atomic_in_swept_folder(const std::filesystem::path& destination, std::string_view content);

// Writes `content` to `temporary` (created or emptied), flushes it and renames it over `destination`, so a
// reader sees the old or the new file. For files whose temporary has a fixed name; a failure may leave the
// temporary behind (the next write empties it again). `file_mode`, when given, is set on the temporary
// before a byte is written.
Status write_replacing(const std::filesystem::path& destination, const std::filesystem::path& temporary,
                       std::string_view content, std::optional<unsigned> file_mode = std::nullopt);

// The name write_atomic gives its temporary beside `destination` (its name + ".tmp." + 32 hex digits), its
// folder noted for the start-up sweep first: for a writer that fills the file itself (a download streamed
// to disk) and then renames it into place, so that what a kill leaves of it is swept as write_atomic's is.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& destination);
// The same name without noting the folder (it touches no file): the writer notes it itself, off the I/O
// threads, before it makes the temporary.
std::filesystem::path atomic_temporary_name(const std::filesystem::path& destination);

// Notes `folder` (below the data home) for the start-up sweep before a writer makes a temporary of its own
// there under a name the sweep knows (see temp_sweep.h).
void note_temporary_folder(const std::filesystem::path& folder);

// Removes a folder tree in up to three attempts, waiting 150 ms and then 300 ms between them; a missing
// folder counts as removed. Blocking (it sleeps): a coroutine calls it through async::run_blocking, and on
// an I/O thread it fails at once instead of holding the thread. `remover` stands in for the removal of each
// attempt (a test's folder that stays busy); unset, the tree is removed.
Status remove_dir_all_with_retry(const std::filesystem::path& folder,
                                 const std::function<Status(const std::filesystem::path&)>& remover = {});

namespace testing {
// Steps of write_atomic that a test can make fail with an OS error code.
enum class AtomicWriteStep { Sync, PreservePermissions };
void set_write_atomic_fault(std::optional<AtomicWriteStep> step, int os_code = 5);
}  // namespace testing

}  // namespace tarvo::storage
