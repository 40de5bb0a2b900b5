// The memory one Grep call takes, as the program runs it (the tool call, then the round's artifact of its
// result): a content search with `-C 1000000000000` and head_limit 0 over 170 MB of text in which every file
// matches (so the answer is every line of every file, about twice the text), and a search of a chain of 1,500
// nested folders, one file in each, whose deepest paths pass the system's path limit. The figures are the
// process's resident size, as the user's system shows it. Bounds: the resident peak of the huge call under
// 300 MB; after it, the resident size at most 16 MB over what it was before (what the call took is given
// back); the chain's call at most 60 MB over the size before it. Each answer must be the whole answer: the
// call's saved text as long as the answer the tree makes (counted here from the files as they were written),
// the artifact holding its first 64 MiB byte for byte, and every file of the chain found. Then 24 calls at
// once, each answering over 4.5 MB: once they are over, the resident size at most 50 MB over its size before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "platform/memory.h"
#include "runtime/chat/tool_result_artifact.h"
#include "runtime/query_engine/query_engine.h"
#include "runtime/tools/file/grep_tool.h"
#include "runtime/tools/tool_context.h"

namespace fs = std::filesystem;
namespace tools = tarvo::runtime::tools;
using nlohmann::json;

namespace {

constexpr double kTreeMb = 170;
constexpr double kPeakBoundMb = 300;
constexpr double kGivenBackBoundMb = 16;
constexpr int kChainDepth = 1500;
constexpr int kConcurrentAnswers = 24;
constexpr std::uint64_t kConcurrentAnswerMinBytes = 4'500'000;
constexpr double kConcurrentGivenBackBoundMb = 50;
constexpr double kChainBoundMb = 60;
constexpr std::size_t kFileBytes = 1000 * 1000;

double resident_mb() { return static_cast<double>(tarvo::bench::status_kib("VmRSS:")) / 1024.0; }
double peak_mb() { return static_cast<double>(tarvo::bench::status_kib("VmHWM:")) / 1024.0; }

std::string line_text(std::size_t file, std::size_t line) {
  return (line == 0 ? std::string("needle ") : std::string("text ")) + "line " + std::to_string(line) +
         " of file " + std::to_string(file) + ": int value = compute(alpha, beta); // some words";
}

// The tree: folders of files, each about kFileBytes of lines; the first line of each holds the pattern.
// Gives the files in walk order (names sorted) with their line counts.
std::vector<std::pair<std::string, std::size_t>> build_tree(const fs::path& root) {
  std::vector<std::pair<std::string, std::size_t>> files;
  const std::size_t wanted = static_cast<std::size_t>(kTreeMb * 1e6 / kFileBytes);
  for (std::size_t f = 0; f < wanted; ++f) {
    char folder[16], name[32];
    std::snprintf(folder, sizeof folder, "d%02zu", f / 20);
    std::snprintf(name, sizeof name, "file%04zu.txt", f);
    fs::create_directories(root / folder);
    std::string bytes;
    std::size_t lines = 0;
    while (bytes.size() < kFileBytes) bytes += line_text(f, lines++) + "\n";
    std::ofstream(root / folder / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files.emplace_back(std::string(folder) + "/" + name, lines);
  }
  return files;
}

// The answer the tree makes, line by line as the tool shows it, handed to `take` in pieces.
template <class Take>
void expected_answer(const std::vector<std::pair<std::string, std::size_t>>& files, Take&& take) {
  bool first = true;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (!first) take("\n--");
    for (std::size_t l = 0; l < files[f].second; ++l) {
      std::string out = first ? "" : "\n";
      first = false;
      out += files[f].first + (l == 0 ? ":" : "-") + std::to_string(l + 1) + ":" + line_text(f, l);
      take(out);
    }
  }
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Whether the file holds exactly the first bytes of the expected answer (as many as it has).
bool artifact_matches(const fs::path& file, const std::vector<std::pair<std::string, std::size_t>>& files) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::uint64_t size = size_of(file);
  std::uint64_t compared = 0;
  bool same = true;
  std::string got;
  expected_answer(files, [&](std::string_view piece) {
    if (!same || compared >= size) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - compared));
    got.resize(n);
    in.read(got.data(), static_cast<std::streamsize>(n));
    same = in.gcount() == static_cast<std::streamsize>(n) && std::string_view(got) == piece.substr(0, n);
    compared += n;
  });
  return same && compared == size;
}

// A chain of `depth` folders below `root`, each holding "f.txt" with the pattern; made relative to each
// folder, since the deepest paths are longer than the system takes whole.
bool build_chain(const fs::path& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || ::write(file, "needle\n", 7) != 7) return false;
    ::close(file);
    if (::mkdirat(fd, "level", 0755) != 0) return false;
    const int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main() {
  tarvo::platform::limit_allocator_arenas();  // as the program sets its allocator up first thing
  tarvo::bench::Verdicts verdicts;
  const fs::path base =
      fs::canonical(fs::temp_directory_path()) / ("tarvo-bench-grep-memory-" + std::to_string(::getpid()));
  const fs::path root = base / "tree";
  const fs::path conversation = base / "conversation";
  fs::create_directories(root);
  fs::create_directories(conversation);
  const auto files = build_tree(root);
  std::uint64_t tree_bytes = 0, answer_bytes = 0;
  for (const auto& [name, lines] : files) tree_bytes += size_of(root / name);
  expected_answer(files, [&](std::string_view piece) { answer_bytes += piece.size(); });
  std::printf("tree: %zu files, %.0f MB; the answer of a search with the whole files as context: %.0f MB\n",
              files.size(), static_cast<double>(tree_bytes) / 1e6, static_cast<double>(answer_bytes) / 1e6);
  verdicts.at_least("tree MB", static_cast<double>(tree_bytes) / 1e6, kTreeMb - 1);

  auto capability = std::make_shared<tools::CapabilityContext>();
  capability->primary_root = root;
  tools::ToolExecutionContext context;
  context.capability_context = capability;
  context.conversation_dir = conversation;

  // As the round runs a call: the tool, then the artifact of a result past its limit; the marker stays.
  int call_number = 0;
  const auto round = [&](const json& input, std::uint64_t& saved_bytes, std::string& artifact_path) {
    auto result = tools::file::run_grep_tool(input, context);
    if (!result) {
      std::fprintf(stderr, "the call failed: %s\n", tools::tool_error_text(result.error()).c_str());
      return false;
    }
    saved_bytes = result->saved_output ? result->saved_output->total_bytes() : result->content.size();
    tarvo::runtime::query_engine::outcome::Completed done;
    done.tool_call_id = "call_" + std::to_string(++call_number);
    done.tool_name = "Grep";
    done.result = std::move(*result);
    std::vector<tarvo::runtime::query_engine::ToolCallOutcome> outcomes;
    outcomes.emplace_back(std::move(done));
    const auto markers = tarvo::runtime::chat::persist_tool_result_artifact(conversation, outcomes);
    const auto it = markers.find("call_" + std::to_string(call_number));
    if (it == markers.end()) return false;
    const std::string prefix = "Full output saved to: ";
    const auto at = it->second.find(prefix);
    if (at == std::string::npos) return false;
    artifact_path = it->second.substr(at + prefix.size(), it->second.find('\n', at) - at - prefix.size());
    return true;
  };

  // A small call first, as a program that has been running has made: its code and tables are then in the
  // baseline.
  {
    std::uint64_t saved = 0;
    std::string artifact;
    (void)round(
        json{{"pattern", "needle"}, {"output_mode", "content"}, {"path", "d00/file0000.txt"}, {"-C", 3}},
        saved, artifact);
  }

  const double before = resident_mb();
  const bool reset = tarvo::bench::reset_peak_rss();
  std::uint64_t saved = 0;
  std::string artifact;
  const bool answered = round(
      json{{"pattern", "needle"}, {"output_mode", "content"}, {"-C", 1000000000000ull}, {"head_limit", 0}},
      saved, artifact);
  const double peak = reset ? peak_mb() : 0;
  const double after = resident_mb();
  std::printf(
      "resident before the call %.1f MB, peak during it %.1f MB, after it %.1f MB; answer %.0f MB, "
      "artifact %.0f MB\n",
      before, peak, after, static_cast<double>(saved) / 1e6, static_cast<double>(size_of(artifact)) / 1e6);
  verdicts.require("the huge call answered", answered);
  verdicts.require("the whole answer counted", saved == answer_bytes);
  verdicts.require("the artifact holds the answer's first 64 MiB byte for byte",
                   answered &&
                       size_of(artifact) == std::min<std::uint64_t>(answer_bytes, tools::kSavedOutputCap) &&
                       artifact_matches(artifact, files));
  verdicts.at_most("peak resident MB of the huge call", peak, kPeakBoundMb);
  verdicts.growth_at_most("resident MB left after the huge call", after - before, kGivenBackBoundMb);

  // Many large answers at once, as parallel calls or agents make them: once they are over, what they took
  // goes back to the system.
  {
    std::atomic<int> numbered{1000};
    std::atomic<int> whole{0};
    const auto concurrent_round = [&] {
      auto result = tools::file::run_grep_tool(
          json{{"pattern", "value"}, {"output_mode", "content"}, {"path", "d00"}, {"glob", "*/file000[0-3].txt"},
               {"head_limit", 0}},
          context);
      if (!result) return;
      if (result->saved_output && result->saved_output->total_bytes() > kConcurrentAnswerMinBytes) ++whole;
      tarvo::runtime::query_engine::outcome::Completed done;
      done.tool_call_id = "call_" + std::to_string(++numbered);
      done.tool_name = "Grep";
      done.result = std::move(*result);
      std::vector<tarvo::runtime::query_engine::ToolCallOutcome> outcomes;
      outcomes.emplace_back(std::move(done));
      (void)tarvo::runtime::chat::persist_tool_result_artifact(conversation, outcomes);
    };
    const double concurrent_before = resident_mb();
    const bool concurrent_reset = tarvo::bench::reset_peak_rss();
    std::vector<std::thread> calls;
    for (int i = 0; i < kConcurrentAnswers; ++i) calls.emplace_back(concurrent_round);
    for (auto& t : calls) t.join();
    const double concurrent_peak = concurrent_reset ? peak_mb() : 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the trim after the answers comes a moment later
    const double concurrent_after = resident_mb();
    std::printf("%d answers of over %.1f MB at once: resident %.1f MB before, peak %.1f MB, after %.1f MB\n",
                kConcurrentAnswers, static_cast<double>(kConcurrentAnswerMinBytes) / 1e6, concurrent_before,
                concurrent_peak, concurrent_after);
    verdicts.require("every concurrent answer whole and large", whole.load() == kConcurrentAnswers);
    verdicts.growth_at_most("resident MB left after the concurrent answers", concurrent_after - concurrent_before,
                            kConcurrentGivenBackBoundMb);
  }

  const fs::path chain = base / "chain";
  fs::create_directories(chain);
  verdicts.require("the folder chain made", build_chain(chain, kChainDepth));
  capability->primary_root = chain;
  const double chain_before = resident_mb();
  std::size_t found = 0;
  const auto chain_growth = tarvo::bench::peak_growth_mib([&] {
    auto result = tools::file::run_grep_tool(json{{"pattern", "needle"}, {"head_limit", 0}}, context);
    if (result) found = result->data.value("num_files", std::size_t{0});
  });
  std::printf("the chain of %d folders: %zu files found, resident %.1f MB before, peak +%.1f MiB\n",
              kChainDepth, found, chain_before, chain_growth.value_or(-1));
  verdicts.require("every file of the chain found", found == static_cast<std::size_t>(kChainDepth));
  verdicts.growth_at_most("peak MB over the resident size of the chain's call", chain_growth, kChainBoundMb);

  // GNU rm walks a chain deeper than the path limit.
  const std::string remove = "rm -rf '" + base.string() + "'";
  if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", base.c_str());
  return verdicts.exit_code();
}
