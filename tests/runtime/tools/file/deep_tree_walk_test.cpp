// Grep and Glob over folder chains far deeper than the path limit, each call in a child process of its
// own so that a stack overflow, a descriptor limit or a peak of memory is the child's alone: the file at
// the bottom is found under the usual limit of 1,024 descriptors with bounded memory, the siblings after a
// deep folder are found on the way back up, and a folder that cannot be opened is named in the answer.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/tools/file/glob_tool.h"
#include "runtime/tools/file/grep_tool.h"
#include "runtime/tools/file/ignore_walker.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/tool_context.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A chain of `depth` folders named "d" below `top`, with `bottom` (a file holding "needle") in the last
// and, when `sibling` is set, a file of that name beside each folder of the chain. Made with openat and
// mkdirat: its paths are far longer than the path limit.
void make_chain(const fs::path& top, int depth, const char* bottom, const char* sibling = nullptr) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto put = [](int dir, const char* name) {
    const int file = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "needle\n", 7), 7);
    ::close(file);
  };
  for (int i = 0; i < depth; ++i) {
    if (sibling) put(fd, sibling);
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  put(fd, bottom);
  ::close(fd);
}

// Removes such a chain without recursion or a long path: down to the bottom, then up through "..".
void remove_chain(const fs::path& top) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
    ::close(fd);
    fd = next;
  }
  while (fd >= 0) {
    if (DIR* listing = ::fdopendir(::dup(fd))) {
      while (const dirent* e = ::readdir(listing)) {
        const std::string name = e->d_name;
        if (name != "d" && name != "." && name != "..") ::unlinkat(fd, name.c_str(), 0);
      }
      ::closedir(listing);
    }
    if (depth == 0) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    --depth;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  if (fd >= 0) ::close(fd);
}

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  }
  return 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs `body` in a forked child and answers what it wrote to its pipe, or fails the test when the child
// died (a stack overflow, say) or did not end within two minutes.
std::string in_child(const std::function<json()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    try {
      out = body().dump();
    } catch (const std::exception& e) {
      out = std::string("child threw: ") + e.what();
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready > 0) {
      char buffer[65536];
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the child did not end";
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended " << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status)) : "badly");
  return got;
}

void set_descriptor_limit(rlim_t soft) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = soft;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Drops what lets root open a folder regardless of its mode, so that a mode of 000 locks it for this
// process as it would for any user.
void drop_file_access_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ::syscall(SYS_capget, &header, data);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  ::syscall(SYS_capset, &header, data);
}

class DeepTreeWalk : public ::testing::Test {
 protected:
  DeepTreeWalk() : workspace_(fs::canonical(dir_.path())) {
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace_;
    context_.capability_context = capability;
    context_.file_state_cache = new_file_state_cache();
  }
  ~DeepTreeWalk() override { remove_chain(workspace_); }

  // A tool's answer as one object: its text and its structured data, or the error's text.
  json answer(const char* tool, const json& input) const {
    auto result = std::string(tool) == "Grep" ? run_grep_tool(input, context_) : run_glob(input, context_);
    if (!result) return json{{"error", tool_error_text(result.error())}};
    return json{{"text", result->content}, {"data", result->data}};
  }

  tarvo::testing::TempDir dir_;
  fs::path workspace_;
  ToolExecutionContext context_;
};

TEST_F(DeepTreeWalk, FileAtTheBottomOfA15000DeepChainIsFoundUnderTheUsualDescriptorLimit) {
  constexpr int kDepth = 15000;
  make_chain(workspace_, kDepth, "bottom.txt");
  std::string bottom = "bottom.txt";
  for (int i = 0; i < kDepth; ++i) bottom.insert(0, "d/");
  ASSERT_GT(bottom.size(), static_cast<std::size_t>(PATH_MAX) * 7);

  const std::string got = in_child([&] {
    set_descriptor_limit(1024);
    // The peak from here on is what the calls add.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before_kib = status_kib("VmHWM:");
    const std::size_t descriptors = open_descriptors();
    json out;
    out["files"] = answer("Grep", {{"pattern", "needle"}});
    out["content"] = answer("Grep", {{"pattern", "needle"}, {"output_mode", "content"}});
    out["glob"] = answer("Glob", {{"pattern", "*.txt"}});
    out["grown_kib"] = status_kib("VmHWM:") - before_kib;
    out["descriptors_left"] = open_descriptors() - descriptors;
    return out;
  });
  const json r = json::parse(got, nullptr, false);
  ASSERT_TRUE(r.is_object()) << got.substr(0, 2000);
  EXPECT_EQ(r["files"]["data"]["filenames"], json::array({bottom})) << r["files"].dump().substr(0, 500);
  EXPECT_FALSE(r["files"]["data"].contains("folders_not_searched"));
  EXPECT_EQ(r["content"]["data"]["content"], bottom + ":1:needle");
  ASSERT_EQ(r["glob"]["data"]["count"], 1) << r["glob"].dump().substr(0, 500);
  EXPECT_EQ(r["glob"]["data"]["matches"][0]["path"], bottom);
  EXPECT_FALSE(r["glob"]["data"].contains("not_searched"));
  // A level costs its frame, not a listing buffer, a path of its own or a descriptor.
  EXPECT_LT(r["grown_kib"].get<std::uint64_t>(), 64u * 1024) << "peak grew by " << r["grown_kib"] << " KiB";
  EXPECT_EQ(r["descriptors_left"], 0);
}

TEST_F(DeepTreeWalk, SiblingsAfterADeepFolderAreFoundOnTheWayBackUp) {
  // Deeper than the walk keeps descriptors for: the levels let go are opened again through "..".
  constexpr int kDepth = 400;
  make_chain(workspace_, kDepth, "z.txt", "z.txt");
  const json files = answer("Grep", {{"pattern", "needle"}, {"output_mode", "count"}, {"head_limit", 0}});
  ASSERT_TRUE(files.contains("data")) << files.dump();
  EXPECT_EQ(files["data"]["num_files"], kDepth + 1);
  EXPECT_EQ(files["data"]["num_matches"], kDepth + 1);
  const json glob = answer("Glob", {{"pattern", "z.txt"}, {"max_results", 100000}});
  ASSERT_TRUE(glob.contains("data")) << glob.dump();
  EXPECT_EQ(glob["data"]["count"], kDepth + 1);
  EXPECT_FALSE(glob["data"].contains("not_searched"));
}

// A folder moved away while the walk is below it: coming back up through ".." leads elsewhere, and the
// walk must not go on there as if it were the folder it left, but count the rest of the folders it let go
// as not searched and go on in the start.
TEST_F(DeepTreeWalk, FolderMovedWhileBelowItIsNotTakenForAnother) {
  constexpr int kDepth = 200, kMovedLevel = 10;
  make_chain(workspace_, kDepth, "z.txt", "z.txt");
  std::string moved_folder = workspace_.string();
  for (int i = 0; i < kMovedLevel; ++i) moved_folder += "/d";
  std::size_t found = 0;
  std::set<std::string> seen;
  WalkGaps gaps;
  walk_ignoring(
      workspace_,
      [&](const WalkEntry& entry) {
        if (entry.kind != WalkEntryKind::File) return true;
        ++found;
        EXPECT_TRUE(seen.insert(std::string(entry.text)).second) << "visited twice: " << entry.text.size();
        // The first file is the bottom one: the chain's upper part moves away now.
        if (found == 1) {
          EXPECT_EQ(::rename(moved_folder.c_str(), (workspace_ / "moved").c_str()), 0);
        }
        return true;
      },
      &gaps);
  // The levels below the moved folder and the start are walked; the nine between are not.
  EXPECT_EQ(found, static_cast<std::size_t>(kDepth - kMovedLevel + 1) + 1);
  EXPECT_EQ(gaps.folders, static_cast<std::uint64_t>(kMovedLevel - 1));
  ASSERT_FALSE(gaps.first.empty());
  EXPECT_EQ(gaps.first[0], moved_folder.substr(0, moved_folder.size() - 2));
}

TEST_F(DeepTreeWalk, FolderThatCannotBeOpenedIsNamedAsNotSearched) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& workspace)> prepare;  // in the child, before the calls
    std::string folder;                                      // the folder the answers name, or its start
  };
  const Case cases[] = {
      {"no access",
       [](const fs::path& workspace) {
         drop_file_access_override();
         fs::permissions(workspace / "locked", fs::perms::none);
       },
       "locked"},
      {"no descriptor left",
       [](const fs::path&) {
         // New descriptors take the lowest free numbers: leave 24 of them below the limit.
         int limit = 0;
         for (int free_numbers = 0; free_numbers < 24; ++limit) free_numbers += ::fcntl(limit, F_GETFD) < 0;
         set_descriptor_limit(static_cast<rlim_t>(limit));
       },
       "deep/d/d/d"},
  };
  fs::create_directories(workspace_ / "locked");
  std::ofstream(workspace_ / "locked" / "hidden.txt") << "needle\n";
  std::ofstream(workspace_ / "open.txt") << "needle\n";
  // A chain deeper than descriptors are left, to stand for a server that runs out of them.
  fs::create_directories(workspace_ / "deep");
  make_chain(workspace_ / "deep", 70, "far.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = in_child([&] {
      c.prepare(workspace_);
      json out;
      out["files"] = answer("Grep", {{"pattern", "needle"}});
      out["none"] = answer("Grep", {{"pattern", "absent"}});
      out["glob"] = answer("Glob", {{"pattern", "*.txt"}});
      return out;
    });
    fs::permissions(workspace_ / "locked", fs::perms::owner_all);
    const json r = json::parse(got, nullptr, false);
    ASSERT_TRUE(r.is_object()) << got.substr(0, 2000);
    const std::string note = "1 folder not searched (could not be opened): " + c.folder;
    for (const char* call : {"files", "none"}) {
      SCOPED_TRACE(call);
      const std::string text = r[call].value("text", "");
      EXPECT_NE(text.find(note), std::string::npos) << text;
      EXPECT_EQ(r[call]["data"].value("folders_not_searched", 0), 1);
    }
    EXPECT_NE(r["files"]["text"].get<std::string>().find("open.txt"), std::string::npos);
    EXPECT_EQ(r["glob"]["data"].value("not_searched", "").rfind(note, 0), 0u) << r["glob"].dump();
    EXPECT_EQ(r["glob"]["data"].value("folders_not_searched", 0), 1);
    EXPECT_NE(r["glob"].value("text", "").find("\"not_searched\": \"" + note), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
