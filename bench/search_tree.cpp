// The Grep and Glob tools against ripgrep and fd on a real-sized tree (at least 500 MB): copies of
// /usr/include, /usr/share/doc, the locale sources of /usr/share/i18n, the Python library and an installed
// node_modules (C and C++ headers, prose, sources, Han and Greek text, CRLF and invalid UTF-8 here and
// there, compiled files; symbolic links left out), with ignore files at four levels, single-threaded on
// both sides as the tools are. Each pattern kind (a literal, `-i`, `\w+`, a word-class pattern,
// `\p{Han}`, `[\p{Greek}]`, an alternation of three and of twenty words, a class-led pattern, an edge
// inside a group before a class, a negated class repeated, one byte between classes, a mail-like
// `\w+@\w+\.\w+`, and word edges and negated classes where RE2 alone would read them as ASCII: beside a '|',
// inside groups, `\B`, `[^\W]`, `[\S]`, `[\D]`, whose counts must be equal) runs
// in both the files-with-matches and the count mode and prints its CPU-time ratio to `rg -j1`, and Glob
// its ratio to `fdfind -j1`. Each pair must find the same files and, in the count mode, the same number of
// matching lines in each (ripgrep's answer with the tool's 2 MiB and binary rules applied), and the tool
// must stay at or under ripgrep's time and Glob at or under fd's. The two sides run in turn, so that the
// machine's load falls on both. Beside the tree, patterns that take a backtracking engine exponential time
// (nested repeats, most of all before a word edge) over a few files of long runs and 400 small ones: each
// answer's counts must equal ripgrep's (a refusal is printed, with ripgrep's time beside it), nested
// repeats before an edge over the 400 files must answer within a fiftieth of the call's time bound, and a
// pattern that costs the exact engine dearly on each of 300 lines of a kilobyte must end within half of that
// bound (the exact engine's share of it is a quarter) with the engine's error or, where the machine lets the
// engine finish, with ripgrep's counts.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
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

constexpr const char* kGlob = "*.h";
constexpr double kMaxGrepRatio = 1.0;
constexpr double kMaxGlobRatio = 1.0;
constexpr double kMinTreeMb = 500;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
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

// The copied tree and its ignore files; the number of files in it. A source folder this machine lacks is
// left out.
std::size_t build_tree(const fs::path& root) {
  const std::pair<const char*, const char*> sources[] = {
      {"/usr/include", "include"},          {"/usr/share/doc", "doc"},
      {"/usr/share/i18n/locales", "locales"}, {"/usr/lib/python3", "python3"},
      {"/usr/lib/python3.11", "python3.11"},  {"/usr/lib/node_modules", "node_modules"}};
  for (const auto& [from, to] : sources) {
    if (!fs::is_directory(from)) continue;
    double cpu = 0;
    (void)run_program({"cp", "-r", "--no-preserve=all", from, (root / to).string()}, cpu);
  }
  std::vector<fs::path> links;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_symlink()) links.push_back(e.path());
  for (const auto& l : links) fs::remove(l);
  write_file(root / ".gitignore", "*.gz\n*.xz\n*.bz2\n*.zst\n");
  write_file(root / "include" / ".gitignore", "*.hpp\n!/boost/config.hpp\n");
  write_file(root / "doc" / ".ignore", "changelog*\n/perl/\n");
  if (fs::is_directory(root / "node_modules")) write_file(root / "node_modules" / ".gitignore", "*.map\n.bin/\n");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) files += e.is_regular_file();
  // The copy leaves the tree's pages dirty, and the kernel's write-back of them would run beside the first
  // kinds' rounds (and beside what earlier benchmarks wrote): it is done before anything is timed.
  ::sync();
  return files;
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
    if (fs::file_size(root / f) <= tools::file::GREP_MAX_FILE_BYTES &&
        !tools::file::looks_binary_prefix(head))
      out.insert(f);
  }
  return out;
}

// "path:count" lines (a program's count listing, or the tool's) as a map, the root's prefix taken off.
std::map<std::string, std::uint64_t> counted(const std::string& text, const fs::path& root) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& line : listed(text, root)) {
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

std::map<std::string, std::uint64_t> searchable_counts(const std::map<std::string, std::uint64_t>& all,
                                                       const fs::path& root) {
  std::set<std::string> names;
  for (const auto& [name, n] : all) names.insert(name);
  const std::set<std::string> kept = searchable(names, root);
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, n] : all)
    if (kept.count(name)) out[name] = n;
  return out;
}

bool same_counts(const char* what, const std::map<std::string, std::uint64_t>& a,
                 const std::map<std::string, std::uint64_t>& b) {
  if (a == b && !a.empty()) return true;
  std::printf("%s: the counts differ (%zu vs %zu files)\n", what, a.size(), b.size());
  int shown = 0;
  for (const auto& [name, n] : a) {
    const auto other = b.find(name);
    if ((other == b.end() || other->second != n) && shown++ < 10)
      std::printf("  %s: ours %llu, theirs %llu\n", name.c_str(), static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(other == b.end() ? 0 : other->second));
  }
  for (const auto& [name, n] : b)
    if (!a.count(name) && shown++ < 20)
      std::printf("  only theirs: %s: %llu\n", name.c_str(), static_cast<unsigned long long>(n));
  return false;
}

// The least CPU time of each side over five rounds run in turn, after one round that warms the page cache:
// load from other processes only ever adds CPU time (cache and frequency contention), so the least is the
// figure nearest each side's own cost.
std::pair<double, double> interleaved_cpu(const std::function<double()>& ours,
                                          const std::function<double()>& theirs) {
  ours();
  theirs();
  double a = 1e9, b = 1e9;
  for (int i = 0; i < 5; ++i) {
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

double wall_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The Grep tool's count answer for a pattern (none when it refused, `error` then holding why).
std::optional<std::map<std::string, std::uint64_t>> tool_counts(const std::string& pattern,
                                                                const tools::ToolExecutionContext& context,
                                                                const fs::path& root, std::string& error,
                                                                const std::string& path = ".") {
  auto r = tools::file::run_grep_tool(
      {{"pattern", pattern}, {"path", path}, {"output_mode", "count"}, {"head_limit", 0}}, context);
  if (!r) {
    error = tools::tool_error_text(r.error());
    return std::nullopt;
  }
  std::string content = r->data.value("content", std::string());
  if (r->saved_output) {  // an answer past the call's head is whole only in its saved file
    std::ifstream in(r->saved_output->path(), std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    content.resize(std::min(content.size(), content.find("\n\nFound ")));
  }
  return counted(content, root);
}

// The hostile patterns beside the tree (see the top of the file), in a tree of their own at `where`.
void hostile_patterns(const fs::path& where, tools::ToolExecutionContext context, tarvo::bench::Verdicts& verdicts) {
  fs::create_directories(where / "many");
  auto capability = std::make_shared<tools::CapabilityContext>();
  capability->primary_root = where;
  context.capability_context = capability;
  std::string runs, words;
  for (int i = 0; i < 2000; ++i) runs += std::string(40, 'a') + "\xC3\xA9\n";
  for (int i = 0; i < 500; ++i) words += "word word word word word word word word word word\xC3\xA9\n";
  write_file(where / "runs.txt", runs);
  write_file(where / "words.txt", words);
  write_file(where / "line.txt", std::string(1 << 20, 'a') + "\xC3\xA9\n");  // past the automaton's line
  write_file(where / "small.txt", "aaaa b\nx \xC3\xA9\n");
  for (int i = 0; i < 400; ++i)
    write_file(where / "many" / ("f" + std::to_string(i) + ".txt"),
               std::string(150, 'a') + "\xE6\xBC\xA2\nword word word word word word word\xC3\xA9\n");
  const char* patterns[] = {
      "(a|aa)+\\b\xC3\xA9", "(\\w+\\s?)+\\b\xC3\xA9", "([^\\W]+)+\\b\xC3\xA9", "(a|aa)*\\b", "(a+)+\\b",
      "(a*)*\\bb", "(\\w+\\s?)+$", "(a|a)*\\Bx", "^(\\w+\\s?)*\\b$", "(.*a){12}\\b", "(a+)+$", "(x+x+)+y",
      "([\\w\\W]+)+\\b!", "(\\w+\\s?)+\\b!", "(a|aa)+\\b\\p{Han}", "(a|aa)+$", "(a|a?)+b", "(\\w|\\d)+\\b!",
      "(.*){10}x", "(\\s*\\w+\\s*)*$", "^(a+)+$", "(a*)*b", "([a-z]+)*\\d", "(\\w+)*\\b@", "(\\w*\\s*)*\\bz",
      "(x|xx)+\\by", "(.+)+\\bq", "(\\S+\\s+)*\\b!", "(\\w+\\s?)*\\bq", "(a|b|ab)*\\bc", "(\\w\\w?)+\\b\\d",
      "((a+)+)+\\b", "(\\p{L}+)+\\b!", "(\\w+){2,}\\b#", "([^\\s]+\\s?)+\\b%", "(\\w+-?)+\\b\xC3\xA9x",
  };
  int refused = 0, refused_cheap = 0;
  bool equal = true;
  for (const char* pattern : patterns) {
    double cpu = 0;
    auto started = std::chrono::steady_clock::now();
    const auto theirs =
        counted(run_program({"rg", "--count", "--hidden", "--no-require-git", "-j1", "-e", pattern, where.string()}, cpu),
                where);
    const double rg_s = wall_seconds_since(started);
    std::string error;
    started = std::chrono::steady_clock::now();
    const auto ours = tool_counts(pattern, context, where, error);
    const double ours_s = wall_seconds_since(started);
    if (ours) {
      if (*ours != theirs) {
        equal = false;
        std::printf("hostile %s: the counts differ (%zu vs %zu files)\n", pattern, ours->size(), theirs.size());
      }
    } else {
      ++refused;
      if (rg_s <= 0.09) ++refused_cheap;
    }
    std::printf("hostile %s: Grep %.3f s %s, rg %.3f s\n", pattern, ours_s, ours ? "answered" : "refused", rg_s);
  }
  verdicts.require("grep[hostile] answers equal ripgrep's counts", equal);
  std::printf("grep[hostile]: %d of %zu refused, %d of them answered by rg within 0.09 s (printed, no bound)\n",
              refused, std::size(patterns), refused_cheap);

  // Nested repeats before an edge over the 400 small files: each line would take the backtracking matcher
  // to its limits, and the call answers within a fiftieth of its time bound (it once took all of it).
  const std::string nested = "(a|aa)+\\b\\p{Han}";
  double nested_wall = 1e9;
  const auto [ours, theirs] = interleaved_cpu(
      [&] {
        std::string error;
        const auto wall_start = std::chrono::steady_clock::now();
        const double start = thread_cpu_seconds();
        const bool answered = tool_counts(nested, context, where, error, "many").has_value();
        const double used = thread_cpu_seconds() - start;
        if (answered) nested_wall = std::min(nested_wall, wall_seconds_since(wall_start));
        return answered ? used : 1e9;
      },
      [&] {
        double cpu = 0;
        (void)run_program({"rg", "--count", "--hidden", "--no-require-git", "-j1", "-e", nested, (where / "many").string()},
                          cpu);
        return cpu;
      });
  const double limit_s = std::chrono::duration<double>(tools::file::GREP_TIME_LIMIT).count();
  std::printf("grep[nested repeats over 400 files]: Grep %.1f ms, rg %.1f ms CPU (%.2f, printed, no bound)\n",
              ours * 1e3, theirs * 1e3, ours / theirs);
  verdicts.at_most("grep[nested repeats over 400 files] share of the time bound", nested_wall / limit_s, 0.02);

  // A pattern that costs the exact engine dearly on each of 300 lines of a kilobyte (a counted repeat of
  // nested ones keeps many of the automaton's states alive at each character).
  fs::remove_all(where);
  fs::create_directories(where);
  std::string line;
  while (line.size() < 1024) line += "word ";
  line += "word\xE6\xBC\xA2\n";
  for (int i = 0; i < 300; ++i) write_file(where / ("f" + std::to_string(i) + ".txt"), line);
  // Either outcome is right: the engine's error, or (on a machine fast enough for the exact engine to finish
  // within its share) ripgrep's own counts. A wrong count, another error or a call past the bound is not.
  const char* costly = "(\\w+\\s?){40}\\b\\p{Han}";
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  const auto answer = tool_counts(costly, context, where, error);
  const double took = wall_seconds_since(started);
  double rg_cpu = 0;
  const auto rg_counts =
      counted(run_program({"rg", "--count", "--hidden", "--no-require-git", "-j1", "-e", costly, where.string()}, rg_cpu),
              where);
  std::printf("grep[costly over 300 files]: %s after %.2f s (rg %zu files)\n",
              answer ? ("answered " + std::to_string(answer->size()) + " files").c_str() : error.c_str(), took,
              rg_counts.size());
  verdicts.require("grep[costly over 300 files] answers as ripgrep or ends with the engine's error",
                   answer ? *answer == rg_counts : error.find("too costly to match exactly") != std::string::npos);
  verdicts.at_most("grep[costly over 300 files] share of the time bound", took / limit_s, 0.5);
  fs::remove_all(where);
}

}  // namespace

int main() {
  const fs::path root =
      fs::canonical(fs::temp_directory_path()) / ("tarvo-bench-search-tree-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::size_t files = build_tree(root);
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += e.file_size();
  std::printf("tree: %zu files, %.0f MB at %s\n", files, static_cast<double>(bytes) / 1e6, root.c_str());
  tarvo::bench::Verdicts verdicts;
  verdicts.at_least("tree MB", static_cast<double>(bytes) / 1e6, kMinTreeMb);

  auto capability = std::make_shared<tools::CapabilityContext>();
  capability->primary_root = root;
  tools::ToolExecutionContext context;
  context.capability_context = capability;
  const fs::path conversation = root.string() + "-conversation";
  context.conversation_dir = conversation;

  // Every kind's time ratio is a bound, the probes of word edges and negated classes that RE2 cannot read
  // in Unicode terms (found in a wider form, each candidate line read again) as well; `timed` false would
  // print a kind's ratio alone.
  struct Kind {
    const char* name;
    const char* pattern;
    bool ignore_case;
    bool timed = true;
  } kinds[] = {
      {"literal", "_GNU_SOURCE", false},
      {"ignore-case", "copyright", true},
      {"words", "\\w+", false},
      {"word-class", "std::\\w+_view", false},
      {"han", "\\p{Han}", false},
      {"greek-class", "[\\p{Greek}]", false},
      {"alternation", "(malloc|calloc|realloc)\\(", false},
      {"alternation-20",
       "alpha|bravo|charlie|delta|echo|foxtrot|golf|hotel|india|juliet|kilo|lima|mike|november|oscar|papa|"
       "quebec|romeo|sierra|tango",
       false},
      {"class-led", "[a-z]+_lock\\(", false},
      {"edge-in-group-space", "(\\bint)\\s", false},
      {"not-edge-bare", "\\Bing\\b", false},
      {"dates", "\\d{4}-\\d{2}-\\d{2}", false},
      {"word-class-no-underscore", "[^\\W_]{12}", false},
      {"byte-between-classes", "[\\W\\d]x[\\W\\d]", false},
      {"mail-like", "\\w+@\\w+\\.\\w+", false},
      {"edges-alternation", "\\bvim\\b|\\bemacs\\b", false},
      {"edge-in-group", "(\\bstd)::", false},
      {"edge-ends-group", "(int\\b) \\*", false},
      {"not-edge", "\\w\\Bing\\b", false},
      {"not-non-word", "[^\\W]", false},
      {"negated-word-class", "[^\\W]_t[\\W]", false},
      {"non-space-class", "[\\S]->[^\\S]\\S", false},
      {"non-digit-class", "[\\D]0x", false},
  };
  for (const auto& kind : kinds) {
    for (const bool count_mode : {false, true}) {
      json input = {{"pattern", kind.pattern},
                    {"output_mode", count_mode ? "count" : "files_with_matches"},
                    {"head_limit", 0}};
      if (kind.ignore_case) input["-i"] = true;
      std::vector<std::string> rg = {"rg", count_mode ? "--count" : "--files-with-matches", "--hidden",
                                     "--no-require-git", "-j1"};
      if (kind.ignore_case) rg.push_back("-i");
      rg.insert(rg.end(), {"-e", kind.pattern, root.string()});
      std::set<std::string> grep_files, rg_files;
      std::map<std::string, std::uint64_t> grep_counts, rg_counts;
      const auto [ours, theirs] = interleaved_cpu(
          [&] {
            const double start = thread_cpu_seconds();
            auto r = tools::file::run_grep_tool(input, context);
            const double used = thread_cpu_seconds() - start;
            grep_files.clear();
            grep_counts.clear();
            if (r && count_mode) {
              // An answer past the call's head is whole only in its saved file (the count lines, then the
              // total).
              std::string content = r->data.value("content", std::string());
              if (r->saved_output) {
                std::ifstream in(r->saved_output->path(), std::ios::binary);
                content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                content.resize(std::min(content.size(), content.find("\n\nFound ")));
              }
              grep_counts = counted(content, root);
            }
            if (r && !count_mode)
              for (const auto& f : r->data["filenames"]) grep_files.insert(f.get<std::string>());
            return used;
          },
          [&] {
            double cpu = 0;
            const std::string out = run_program(rg, cpu);
            if (count_mode)
              rg_counts = counted(out, root);
            else
              rg_files = listed(out, root);
            return cpu;
          });
      const std::string name = std::string("grep[") + kind.name + (count_mode ? ", count" : "") + "]/rg";
      std::printf("%s: Grep %.1f ms, rg %.1f ms CPU, %zu files\n", name.c_str(), ours * 1e3, theirs * 1e3,
                  count_mode ? grep_counts.size() : grep_files.size());
      if (count_mode) {
        verdicts.require(name + " equal counts per file",
                         same_counts(name.c_str(), grep_counts, searchable_counts(rg_counts, root)));
      } else {
        verdicts.require(name + " equal file lists",
                         same(name.c_str(), grep_files, searchable(rg_files, root)));
      }
      if (kind.timed)
        verdicts.at_most(name, ours / theirs, kMaxGrepRatio);
      else
        std::printf("%s: %.3f (printed, no bound)\n", name.c_str(), ours / theirs);
    }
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
        fd_files = listed(
            run_program({"fdfind", "--unrestricted", "--type", "f", "--glob", "-j1", kGlob, root.string()},
                        cpu),
            root);
        return cpu;
      });
  std::printf("glob/fd: Glob %.1f ms, fd %.1f ms CPU, %zu files\n", glob_cpu * 1e3, fd_cpu * 1e3,
              glob_files.size());
  verdicts.require("glob/fd equal file lists", same("glob/fd", glob_files, fd_files));
  verdicts.at_most("glob/fd", glob_cpu / fd_cpu, kMaxGlobRatio);
  fs::remove_all(root);

  hostile_patterns(root.string() + "-hostile", context, verdicts);
  fs::remove_all(conversation);
  return verdicts.exit_code();
}
