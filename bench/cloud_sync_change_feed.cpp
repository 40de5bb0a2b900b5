// The change feed's fold: 100,000 change entries over 100 pages (each id changed on two pages, a tenth of
// them deleted later) against the strict parse of the same pages' texts.
// Target: the fold takes at most 2x the time of the parse, and holds one entry per distinct id.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "common/json.h"
#include "server/cloud_sync/remote_listing.h"

namespace {

using nlohmann::json;
using tarvo::server::cloud_sync::ChangeFeedFold;

constexpr int kPages = 100;
constexpr int kPerPage = 1000;
// 100 pages of 1,000 entries make 100,000 changes, and half of that, 50,000, is the number of
// distinct ids.
constexpr int kDistinct = kPages * kPerPage / 2;

std::vector<std::string> page_texts() {
  std::vector<std::string> pages;
  for (int p = 0; p < kPages; ++p) {
    json items = json::array(), deleted = json::array();
    for (int i = 0; i < kPerPage; ++i) {
      // Ids wrap after 50 pages, so page 50 repeats the ids of page 0 with higher revisions:
      // csitem_0 comes first with revision 1 and again with revision 50001.
      const int id = (p * kPerPage + i) % kDistinct;
      items.push_back({{"id", "csitem_" + std::to_string(id)},
                       {"category", "memory"},
                       {"logicalKey", "project/notes-" + std::to_string(id) + ".md"},
                       {"displayName", "笔记 " + std::to_string(id)},
                       {"revision", std::to_string(p * kPerPage + i + 1)},
                       {"contentSha256", std::string(64, 'a')},
                       {"sizeBytes", 1024 + i}});
      // Deletions appear only in the second half, on the same page as the id's second change. That
      // is 100 ids on each of 50 pages, 5,000 in all, none repeated.
      if (p >= kPages / 2 && i % 10 == 0) deleted.push_back("csitem_" + std::to_string(id));
    }
    pages.push_back(tarvo::to_json_text(json{{"items", items},
                                             {"deletedItemIds", deleted},
                                             {"changedItemCount", kPerPage},
                                             {"hasMore", p + 1 < kPages},
                                             {"latestRevision", std::to_string((p + 1) * kPerPage)}}));
  }
  return pages;
}

std::vector<json> parse_all(const std::vector<std::string>& texts) {
  std::vector<json> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(tarvo::parse_json(text).value());
  return out;
}

// Starts from a new fold on each call, so every timed round does the full work. The result adds
// live and deleted entries: an id kept in both lists would be counted twice, giving 55,000 instead
// of 50,000.
std::size_t fold_all(const std::vector<json>& pages) {
  ChangeFeedFold fold(std::nullopt);
  for (const auto& page : pages)
    if (!fold.fold(page)) std::abort();
  const json merged = fold.merged();
  return merged["items"].size() + merged["deletedItemIds"].size();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto texts = page_texts();
  const auto pages = parse_all(texts);
  std::size_t held = 0;
  // The pages are parsed beforehand, so the fold side is timed without any parsing, while the
  // other side parses the same texts. The fold's count is kept in held for the check below.
  auto [fold, parse] = tarvo::bench::interleaved_best([&] { held = fold_all(pages); },
                                                       [&] { benchmark::DoNotOptimize(parse_all(texts)); }, 5);
  std::printf("fold %.1f ms, parse %.1f ms, %zu entries held\n", fold * 1e3, parse * 1e3, held);
  tarvo::bench::Verdicts verdicts;
  // A ratio of the two times rather than an absolute limit, so the bound does not depend on how
  // fast the machine is: 300 ms against 200 ms gives 1.5 and passes.
  verdicts.at_most("change feed fold/parse of 100 pages", fold / parse, 2.0);
  verdicts.require("one entry per distinct id", held == static_cast<std::size_t>(kDistinct));
  benchmark::Shutdown();
  return verdicts.exit_code();
}
