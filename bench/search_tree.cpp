// The Grep and Glob tools against ripgrep and fd on one generated tree of about 20,000 files (a few hundred
// MB, nested .gitignore and .ignore files, no VCS folder), single-threaded on both sides as the tools are.
// Each pair must list the same files; the targets are wall times within 1.5x of the other program.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/tools/file/glob_tool.h"
#include "runtime/tools/file/grep_tool.h"
#include "runtime/tools/tool_context.h"

extern char** environ;

namespace fs = std::filesystem;
namespace tools = tarvo::runtime::tools;
using nlohmann::json;

namespace {

constexpr const char* kNeedle = "NEEDLE_7f3a";
constexpr const char* kGlob = "f1*.txt";

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Text lines of words from a fixed seed, so every run searches the same tree.
std::string make_corpus(std::size_t size) {
  static const char* kWords[] = {"alpha", "beta",   "gamma", "delta", "render", "buffer", "thread", "socket",
                                 "value", "return", "const", "struct", "{",      "}",      "=",      "0x1f"};
  std::mt19937 rng(12345);
  std::string text;
  text.reserve(size + 64);
  int column = 0;
  while (text.size() < size) {
    text += kWords[rng() % std::size(kWords)];
    if (++column == 9) {
      text += '\n';
      column = 0;
    } else {
      text += ' ';
    }
  }
  return text;
}

// d0..d19 / s0..s9 / 100 files each, with ignored and hidden files and nested ignore files mixed in.
std::size_t build_tree(const fs::path& root) {
  const std::string corpus = make_corpus(64 * 1024);
  std::mt19937 rng(777);
  std::size_t files = 0;
  write_file(root / ".gitignore", "*.log\nbuild/\n");
  auto put = [&](const fs::path& path) {
    const std::size_t size = 2048 + rng() % (20 * 1024);
    const std::size_t start = rng() % (corpus.size() - size);
    std::string text = corpus.substr(start, size);
    if (rng() % 32 == 0) text.insert(text.size() / 2, std::string(" ") + kNeedle + " ");
    write_file(path, text);
    ++files;
  };
  for (int d = 0; d < 20; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    if (d % 2 == 0) write_file(dir / ".gitignore", "*.tmp\n!keep.tmp\n/generated/\n");
    if (d % 3 == 0) write_file(dir / ".ignore", "*.bak\n");
    for (int s = 0; s < 10; ++s) {
      const fs::path sub = dir / ("s" + std::to_string(s));
      fs::create_directories(sub);
      for (int f = 0; f < 92; ++f) put(sub / ("f" + std::to_string(f) + ".txt"));
      put(sub / "trace.log");
      put(sub / "scratch.tmp");
      put(sub / "keep.tmp");
      put(sub / "old.bak");
      put(sub / ".hidden.txt");
      fs::create_directories(sub / "build");
      put(sub / "build" / "out.txt");
      fs::create_directories(sub / ".cache");
      put(sub / ".cache" / "f1-cached.txt");
    }
    fs::create_directories(dir / "generated");
    for (int g = 0; g < 20; ++g) put(dir / "generated" / ("f1" + std::to_string(g) + ".txt"));
  }
  return files;
}

// Runs a program to its end and gives its standard output.
std::string run_program(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
  }
  ::close(out[0]);
  return text;
}

// Lines of a program's listing, each with the root's prefix taken off.
std::set<std::string> listed(const std::string& text, const fs::path& root) {
  const std::string prefix = root.string() + "/";
  std::set<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) line.erase(0, prefix.size());
    if (!line.empty()) out.insert(line);
    at = end + 1;
  }
  return out;
}

double median_ms(const std::function<void()>& run) {
  run();  // warm the page cache and the program
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

}  // namespace

int main() {
  const fs::path root = fs::canonical(fs::temp_directory_path()) / ("tarvo-bench-search-tree-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::size_t files = build_tree(root);
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += e.file_size();
  std::printf("tree: %zu files, %.0f MB at %s\n", files, static_cast<double>(bytes) / 1e6, root.c_str());

  auto capability = std::make_shared<tools::CapabilityContext>();
  capability->primary_root = root;
  tools::ToolExecutionContext context;
  context.capability_context = capability;

  const json grep_input = {{"pattern", kNeedle}, {"output_mode", "files_with_matches"}, {"head_limit", 0}};
  const json glob_input = {{"pattern", kGlob}, {"max_results", 1000000}};
  std::set<std::string> grep_files, rg_files, glob_files, fd_files;

  const double grep_ms = median_ms([&] {
    auto r = tools::file::run_grep_tool(grep_input, context);
    grep_files.clear();
    if (r)
      for (const auto& f : r->data["filenames"]) grep_files.insert(f.get<std::string>());
  });
  const double rg_ms = median_ms([&] {
    rg_files = listed(run_program({"rg", "--files-with-matches", "--hidden", "--no-require-git", "-j1", kNeedle,
                                   root.string()}),
                      root);
  });
  const double glob_ms = median_ms([&] {
    auto r = tools::file::run_glob(glob_input, context);
    glob_files.clear();
    if (r)
      for (const auto& m : r->data["matches"]) glob_files.insert(m["path"].get<std::string>());
  });
  const double fd_ms = median_ms([&] {
    fd_files = listed(run_program({"fdfind", "--unrestricted", "--type", "f", "--glob", "-j1", kGlob, root.string()}),
                      root);
  });
  fs::remove_all(root);

  bool ok = true;
  auto same = [&](const char* what, const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a == b && !a.empty()) return;
    ok = false;
    std::printf("%s: the lists differ (%zu vs %zu files)\n", what, a.size(), b.size());
    int shown = 0;
    for (const auto& f : a)
      if (!b.count(f) && shown++ < 5) std::printf("  only ours: %s\n", f.c_str());
    for (const auto& f : b)
      if (!a.count(f) && shown++ < 10) std::printf("  only theirs: %s\n", f.c_str());
  };
  same("grep/rg", grep_files, rg_files);
  same("glob/fd", glob_files, fd_files);

  const double grep_ratio = grep_ms / rg_ms, glob_ratio = glob_ms / fd_ms;
  ok = ok && grep_ratio <= 1.5 && glob_ratio <= 1.5;
  std::printf("Grep %.1f ms, rg %.1f ms (%zu files); Glob %.1f ms, fd %.1f ms (%zu files)\n", grep_ms, rg_ms,
              grep_files.size(), glob_ms, fd_ms, glob_files.size());
  std::printf("grep/rg = %.2f (target <= 1.5)\n", grep_ratio);
  std::printf("glob/fd = %.2f (target <= 1.5)\n", glob_ratio);
  return ok ? 0 : 1;
}
