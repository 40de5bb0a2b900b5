// The Grep and Glob tools against ripgrep and fd on one generated tree of about 9,000 files (nested
// .gitignore and .ignore files, an ignored node_modules, binary and UTF-16 files, files over 2 MiB, no VCS
// folder), single-threaded on both sides as the tools are. Each pattern kind (literal, regex, ignore-case,
// Unicode class, word class) prints its CPU-time ratio to `rg -j1`, and Glob its ratio to `fdfind -j1`;
// each pair must list the same files (ripgrep's list with the tool's 2 MiB and binary rules applied) and
// stay within 1.5x. The two sides run in turn, so that the machine's load falls on both.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "runtime/tools/file/glob_tool.h"
#include "runtime/tools/file/grep_search.h"
#include "runtime/tools/file/grep_tool.h"
#include "runtime/tools/file/read_tool.h"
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

// Code-like lines of words from a fixed seed, so every run searches the same tree; a few carry Greek or
// Han text, thread_local in either case, or a std::..._view type.
std::string make_corpus(std::size_t size) {
  static const char* kWords[] = {"alpha", "beta",   "gamma", "delta", "render", "buffer", "thread", "socket",
                                 "value", "return", "const", "struct", "{",      "}",      "=",      "0x1f",
                                 "std::vector<int>", "local", "auto", "view", "string", "(x)", ";", "if"};
  static const char* kRare[] = {"λόγος", "汉字", "thread_local", "THREAD_LOCAL", "std::string_view",
                                "std::u16string_view", "Größe", "ΑΒΓ"};
  std::mt19937 rng(12345);
  std::string text;
  text.reserve(size + 64);
  int column = 0;
  while (text.size() < size) {
    text += rng() % 997 == 0 ? kRare[rng() % std::size(kRare)] : kWords[rng() % std::size(kWords)];
    if (++column == 9) {
      text += '\n';
      column = 0;
    } else {
      text += ' ';
    }
  }
  return text;
}

// UTF-16 little-endian with its byte order mark, of ASCII text.
std::string utf16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// d0..d19 / s0..s9 / 40 files each, with ignored, hidden, binary, UTF-16 and large files mixed in.
std::size_t build_tree(const fs::path& root) {
  const std::string corpus = make_corpus(256 * 1024);
  std::mt19937 rng(777);
  std::size_t files = 0;
  write_file(root / ".gitignore", "*.log\nbuild/\nnode_modules/\n");
  auto text_of = [&](std::size_t size) {
    const std::size_t start = rng() % (corpus.size() - size);
    std::string text = corpus.substr(start, size);
    if (rng() % 32 == 0) text.insert(text.size() / 2, std::string(" ") + kNeedle + " ");
    return text;
  };
  auto put = [&](const fs::path& path) {
    write_file(path, text_of(2048 + rng() % (20 * 1024)));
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
      for (int f = 0; f < 40; ++f) put(sub / ("f" + std::to_string(f) + ".txt"));
      put(sub / "trace.log");
      put(sub / "scratch.tmp");
      put(sub / "keep.tmp");
      put(sub / "old.bak");
      put(sub / ".hidden.txt");
      fs::create_directories(sub / "build");
      put(sub / "build" / "out.txt");
      fs::create_directories(sub / ".cache");
      put(sub / ".cache" / "f1-cached.txt");
      std::string binary = text_of(4096);
      binary[100] = '\0';
      write_file(sub / "blob.bin", binary);
      write_file(sub / "wide.txt", utf16(std::string(kNeedle) + " thread_local std::string_view\n"));
      ++files;
      ++files;
    }
    fs::create_directories(dir / "generated");
    for (int g = 0; g < 20; ++g) put(dir / "generated" / ("f1" + std::to_string(g) + ".txt"));
    fs::create_directories(dir / "node_modules" / "pkg");
    for (int g = 0; g < 10; ++g) put(dir / "node_modules" / "pkg" / ("f1" + std::to_string(g) + ".js"));
    std::string large = text_of(200 * 1024);
    while (large.size() <= tools::file::GREP_MAX_FILE_BYTES) large += text_of(200 * 1024);
    write_file(dir / "large.txt", large + kNeedle + "\n");
    ++files;
  }
  return files;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return cpu_seconds(u);
}

// Runs a program to its end and gives its standard output; `cpu` gets the CPU time it used.
std::string run_program(const std::vector<std::string>& argv, double& cpu) {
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
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    cpu = cpu_seconds(usage);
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

// ripgrep's list without what the tool leaves out: files over 2 MiB and binary files by its rule.
std::set<std::string> searchable(const std::set<std::string>& listed_files, const fs::path& root) {
  std::set<std::string> out;
  for (const auto& f : listed_files) {
    std::ifstream in(root / f, std::ios::binary);
    std::string head(8192, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (fs::file_size(root / f) <= tools::file::GREP_MAX_FILE_BYTES && !tools::file::looks_binary_prefix(head))
      out.insert(f);
  }
  return out;
}

// The least CPU time of each side over seven rounds run in turn, after one round that warms the page cache:
// load from other processes only ever adds CPU time (cache and frequency contention), so the least is the
// figure nearest each side's own cost.
std::pair<double, double> interleaved_cpu(const std::function<double()>& ours, const std::function<double()>& theirs) {
  ours();
  theirs();
  double a = 1e9, b = 1e9;
  for (int i = 0; i < 7; ++i) {
    a = std::min(a, ours());
    b = std::min(b, theirs());
  }
  return {a, b};
}

bool same(const char* what, const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a == b && !a.empty()) return true;
  std::printf("%s: the lists differ (%zu vs %zu files)\n", what, a.size(), b.size());
  int shown = 0;
  for (const auto& f : a)
    if (!b.count(f) && shown++ < 5) std::printf("  only ours: %s\n", f.c_str());
  for (const auto& f : b)
    if (!a.count(f) && shown++ < 10) std::printf("  only theirs: %s\n", f.c_str());
  return false;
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
  tarvo::bench::Verdicts verdicts;

  struct Kind {
    const char* name;
    const char* pattern;
    bool ignore_case;
  } kinds[] = {
      {"literal", kNeedle, false},
      {"regex", "(render|return) [a-z]+ 0x1f", false},
      {"ignore-case", "thread_local", true},
      {"unicode-class", "\\p{Greek}{3}", false},
      {"word-class", "std::\\w+_view", false},
  };
  for (const auto& kind : kinds) {
    json input = {{"pattern", kind.pattern}, {"output_mode", "files_with_matches"}, {"head_limit", 0}};
    if (kind.ignore_case) input["-i"] = true;
    std::vector<std::string> rg = {"rg", "--files-with-matches", "--hidden", "--no-require-git", "-j1"};
    if (kind.ignore_case) rg.push_back("-i");
    rg.insert(rg.end(), {"-e", kind.pattern, root.string()});
    std::set<std::string> grep_files, rg_files;
    const auto [ours, theirs] = interleaved_cpu(
        [&] {
          const double start = thread_cpu_seconds();
          auto r = tools::file::run_grep_tool(input, context);
          const double used = thread_cpu_seconds() - start;
          grep_files.clear();
          if (r)
            for (const auto& f : r->data["filenames"]) grep_files.insert(f.get<std::string>());
          return used;
        },
        [&] {
          double cpu = 0;
          rg_files = listed(run_program(rg, cpu), root);
          return cpu;
        });
    const std::string name = std::string("grep[") + kind.name + "]/rg";
    std::printf("%s: Grep %.1f ms, rg %.1f ms CPU, %zu files\n", name.c_str(), ours * 1e3, theirs * 1e3,
                grep_files.size());
    verdicts.require(name + " equal file lists", same(name.c_str(), grep_files, searchable(rg_files, root)));
    verdicts.at_most(name, ours / theirs, 1.5);
  }

  const json glob_input = {{"pattern", kGlob}, {"max_results", 1000000}};
  std::set<std::string> glob_files, fd_files;
  const auto [glob_cpu, fd_cpu] = interleaved_cpu(
      [&] {
        const double start = thread_cpu_seconds();
        auto r = tools::file::run_glob(glob_input, context);
        const double used = thread_cpu_seconds() - start;
        glob_files.clear();
        if (r)
          for (const auto& m : r->data["matches"]) glob_files.insert(m["path"].get<std::string>());
        return used;
      },
      [&] {
        double cpu = 0;
        fd_files = listed(run_program({"fdfind", "--unrestricted", "--type", "f", "--glob", "-j1", kGlob, root.string()}, cpu),
                          root);
        return cpu;
      });
  std::printf("glob/fd: Glob %.1f ms, fd %.1f ms CPU, %zu files\n", glob_cpu * 1e3, fd_cpu * 1e3, glob_files.size());
  verdicts.require("glob/fd equal file lists", same("glob/fd", glob_files, fd_files));
  verdicts.at_most("glob/fd", glob_cpu / fd_cpu, 1.5);
  fs::remove_all(root);
  return verdicts.exit_code();
}
