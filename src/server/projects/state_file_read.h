#pragma once
// The read of a file under cloud-storage that holds this device's project state: a file that is not there
// is the empty state; a failure to read or to parse it fails with the file's message, the cause attached.
#include <cerrno>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "storage/text_io.h"

namespace tarvo::server::projects {

template <class State, class Parse>
Result<State> read_state_file(const std::filesystem::path& path, const std::string& message, Parse parse) {
  auto bytes = storage::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error().os_code() == ENOENT) return State{};
    return fail(bytes.error().context(message));
  }
  auto state = parse(*bytes);
  if (!state) return fail(state.error().context(message));
  return state;
}

}  // namespace tarvo::server::projects
