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

// Removes a folder tree in up to three attempts, waiting 150 ms and then 300 ms between them; a missing
// folder counts as removed.
Status remove_dir_all_with_retry(const std::filesystem::path& folder);

namespace testing {
// Steps of write_atomic that a test can make fail with an OS error code.
enum class AtomicWriteStep { Sync, PreservePermissions };
void set_write_atomic_fault(std::optional<AtomicWriteStep> step, int os_code = 5);
}  // namespace testing

}  // namespace tarvo::storage
