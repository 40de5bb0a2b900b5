// The managed runtime's current folder and the shared memory file.
#include "server/chat_runtime/host_environment.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::host_environment_tests {
namespace {

using namespace tarvo::server;
namespace fs = std::filesystem;

// Checks two answers about the host's files: a runtime folder worked out from the interpreter's
// path alone, and the shared memory text, where a file that is absent or can't be read counts as
// empty.
class HostHistory : public tarvo::testing::FreshHomeTest {};

TEST_F(HostHistory, ManagedRuntimeFolderFromThePythonPath) {
  // The folder is the entry just below the first "versions" in the path. With nothing below
  // "versions", or no such part, it is the path's parent, and a bare "python" with no parent stays
  // itself.
  const std::pair<fs::path, fs::path> cases[] = {
      {"/d/runtimes/python/versions/3.12.4/python", "/d/runtimes/python/versions/3.12.4"},
      {"/d/runtimes/python/versions/3.12.4/bin/python3", "/d/runtimes/python/versions/3.12.4"},
      {"/d/runtime/bin/python", "/d/runtime/bin"},
      {"/d/python/versions", "/d/python"},
      {"/versions/a/versions/b/python", "/versions/a"},
      {"python", "python"},
  };
  for (const auto& [python, folder] : cases) {
    SCOPED_TRACE(python.string());
    EXPECT_EQ(managed_runtime_current_folder(python), folder);
  }
}

TEST_F(HostHistory, SharedMemoryAnsweredAsStoredOrEmpty) {
  EXPECT_EQ(load_shared_memory(tarvo_home()), "");
  fs::create_directories(tarvo_home() / "shared" / "cognitive");
  const std::string text = "  remember:\r\n tea \n";
  // Binary mode keeps the \r\n as written, so the comparison shows that neither spaces nor line
  // ends are changed.
  std::ofstream(tarvo_home() / "shared" / "cognitive" / "mem.md", std::ios::binary) << text;
  EXPECT_EQ(load_shared_memory(tarvo_home()), text);
  fs::create_directories(root() / "other" / "shared" / "cognitive" / "mem.md");  // a folder where the file goes
  EXPECT_EQ(load_shared_memory(root() / "other"), "");
}

}  // namespace
}  // namespace tarvo::host_environment_tests
