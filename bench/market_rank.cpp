// Ranking marketplace packages against a task: 100 items against a 200-character mixed CJK/ASCII task
// with 5 hints (target: under 5 ms), and 200 items (target: at most twice the time of 100, within 20 %).
// Build in Release.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "common/unicode.h"
#include "runtime/tools/builtin/skill/market_rank.h"

namespace {

namespace sk = tarvo::runtime::tools::builtin::skill;

double g_ns_100 = 0;
double g_ns_200 = 0;

const char* const kWords[] = {"数据", "分析", "报表", "发票", "识别", "合同", "审核", "客户", "销售", "库存",
                              "采购", "财务", "预算", "周报", "邮件", "会议", "纪要", "翻译", "图表", "流程"};

// 200 characters: runs of ten different CJK characters (each run yields 35 n-grams) with ASCII product
// names between them, the expensive shape of task.
std::string task_text() {
  std::string text;
  std::size_t chars = 0;
  unsigned seed = 12345;
  int run = 0;
  while (chars < 200) {
    for (int k = 0; k < 10 && chars < 200; ++k, ++chars) {
      seed = seed * 1103515245u + 12345u;
      tarvo::unicode::append_utf8(text, static_cast<char32_t>(0x4E00 + (seed >> 8) % 0x5000));
    }
    if (chars + 6 >= 200) break;
    const std::string word = " ERP" + std::to_string(run++ % 10) + " ";
    text += word;
    chars += word.size();
  }
  return text;
}

std::vector<sk::MarketplaceSkillItem> items(std::size_t count) {
  std::vector<sk::MarketplaceSkillItem> out;
  for (std::size_t n = 0; n < count; ++n) {
    sk::MarketplaceSkillItem item;
    item.id = static_cast<std::int64_t>(n + 1);
    item.plugin_id = "skill-pack-" + std::to_string(n);
    item.name = std::string(kWords[n % 20]) + kWords[(n + 5) % 20] + " Assistant " + std::to_string(n);
    item.description = std::string("自动") + kWords[(n * 3) % 20] + "并生成" + kWords[(n * 11 + 1) % 20] +
                       "，支持 Excel、PDF 与 Word 文档，适用于企业" + kWords[(n + 9) % 20] + "场景的日常处理工作。";
    item.category = kWords[(n + 2) % 20];
    item.downloads = static_cast<std::int64_t>(n * 37);
    item.featured = n % 4 == 0;
    out.push_back(std::move(item));
  }
  return out;
}

const std::vector<std::string> kHints = {"发票识别", "ERP", "财务报表", "excel", "数据分析"};

void BM_Rank(benchmark::State& state) {
  const auto list = items(static_cast<std::size_t>(state.range(0)));
  const std::string task = task_text();
  for (auto _ : state) {
    auto ranked = sk::rank_marketplace_candidates(list, task, kHints);
    benchmark::DoNotOptimize(ranked);
  }
}


}  // namespace

BENCHMARK(BM_Rank)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvo::bench::MeanTimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_ns_100 = reporter.mean_ns("BM_Rank/100/");
  g_ns_200 = reporter.mean_ns("BM_Rank/200/");
  // The ratio from the two sizes measured in turn, so a change in the machine's load falls on both.
  const auto list_100 = items(100), list_200 = items(200);
  const std::string task = task_text();
  auto rank = [&](const std::vector<sk::MarketplaceSkillItem>& list) {
    return [&list, &task] {
      for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(sk::rank_marketplace_candidates(list, task, kHints));
    };
  };
  const auto [s_200, s_100] = tarvo::bench::interleaved_best(rank(list_200), rank(list_100), 40);
  benchmark::Shutdown();
  std::printf("in turn: 200 items %.3f ms, 100 items %.3f ms\n", s_200 / 5 * 1e3, s_100 / 5 * 1e3);
  const double ratio = s_100 > 0 ? s_200 / s_100 : 0;
  std::printf("task of %zu terms\n", sk::query_terms(task_text(), kHints).size());
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("rank 100 items ms", g_ns_100 / 1e6, 5);
  verdicts.at_most("rank 200/100 items", ratio, 2.0 * 1.2);
  return verdicts.exit_code();
}
